// Running vessik-cli; see cli.hpp.
#include "support/cli.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "backend/tools/process.hpp"

namespace vessik::testing {

std::string CliRun::last_error_line() const {
    std::string text = err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
}

CliRun run_cli(const std::string& program, const std::vector<std::string>& args,
               const std::string& locale) {
    std::vector<std::string> command{"LC_ALL=" + locale, program};
    command.insert(command.end(), args.begin(), args.end());
    const auto run = backend::run_tool("env", command);
    if (!run) {
        ADD_FAILURE() << "cannot start " << program;
        return {};
    }
    EXPECT_TRUE(WIFEXITED(run->wait_status)) << program << " did not exit normally";
    return {WIFEXITED(run->wait_status) ? WEXITSTATUS(run->wait_status) : -1, run->out, run->err};
}

}  // namespace vessik::testing

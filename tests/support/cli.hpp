// Running vessik-cli as a user would: its exit code and both outputs.
#pragma once

#include <string>
#include <vector>

namespace vessik::testing {

struct CliRun {
    int exit_code = -1;  // -1 when it could not be started or did not exit normally
    std::string out;
    std::string err;

    // The last line of its error output, without the line feed.
    std::string last_error_line() const;
};

// Runs `program` (a vessik-cli build) with `args`; a test failure when it cannot be started.
CliRun run_cli(const std::string& program, const std::vector<std::string>& args);

}  // namespace vessik::testing

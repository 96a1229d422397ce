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

// The locales a person may run vessik-cli under: the system's own texts, and English.
inline constexpr const char* chinese_locale = "zh_CN.UTF-8";
inline constexpr const char* english_locale = "en_US.UTF-8";

// Runs `program` (a vessik-cli build) with `args` under LC_ALL=`locale` (by default the one
// whose texts are the system's own); a test failure when it cannot be started.
CliRun run_cli(const std::string& program, const std::vector<std::string>& args,
               const std::string& locale = chinese_locale);

}  // namespace vessik::testing

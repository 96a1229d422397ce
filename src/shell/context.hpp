// The application context handed to the shell at start: the fixed configuration joined with
// the asset table, checked once before any window opens.
#pragma once

#include <string>

#include "backend/util/result.hpp"
#include "config/app_config.hpp"

namespace vessik::shell {

struct Context {
    config::Window window;
    std::string policy;    // the Content-Security-Policy header of every response
    std::string page_url;  // where the window starts
};

// The policy's five directives, with the bridge script's hash added to script-src.
std::string content_policy();

// The script the shell runs before the bridge script: the language the page starts in, "zh"
// when `chinese`, else "en" (the bridge script takes it over).
std::string language_script(bool chinese);

// Fails when the table lacks the window's page or a file in it does not decode.
Result<Context> build_context();

}  // namespace vessik::shell

// The manual pages and shell completions of the terminal front end, made from its own command
// line as CLI11 holds it: the commands, their options and texts are read from the parsed
// definition, so what is documented or completed cannot drift from what the program accepts.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

namespace vessik::cli {

// The documents there are: "man" (vessik-cli(1)), "man-vessik" (the desktop app's vessik(1)),
// "bash", "zsh" and "fish" (completion scripts).
// Empty when `kind` is none of them.
std::string documentation(const CLI::App& app, std::string_view kind, std::string_view version);

// Adds the hidden option --documentation=KIND to `app`: it prints that document and ends the
// program, before any command or requirement is looked at. Call once every command is defined.
void add_documentation_option(CLI::App& app, std::string version);

}  // namespace vessik::cli

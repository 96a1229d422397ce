// A name is checked before its arguments are read, so an unknown command costs nothing and
// looks the same whatever arguments came with it.
#include "core/invoke.hpp"

#include <algorithm>
#include <cstdio>

namespace vessik::core {
namespace {

// The name as the failure text shows it: a carrier that ends texts at a NUL byte must not make
// "job_status\0x" read as "job_status".
std::string shown_name(std::string_view name) {
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace

void invoke(const Core& core, std::string_view name, std::string_view args_text,
            const Reply& reply) {
    const std::string not_found = "command " + shown_name(name) + " not found";
    if (std::find(granted_commands.begin(), granted_commands.end(), name) ==
        granted_commands.end()) {
        reply(fail(not_found));
        return;
    }
    auto args = parse_args(args_text);
    if (!args) {
        reply(fail("invalid args for command `" + std::string(name) + "`: " + args.error()));
        return;
    }
    if (!dispatch(core, name, *args, reply)) reply(fail(not_found));
}

}  // namespace vessik::core

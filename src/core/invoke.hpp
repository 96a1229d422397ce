// The page's one way into the core, as every front end carries it: a command's name and its
// argument text in, one answer out. The window's bridges and `vessik-cli invoke` only carry
// strings to it and its answers back.
#pragma once

#include <array>
#include <string_view>

#include "core/dispatch.hpp"

namespace vessik::core {

// The commands the page's one capability ("default", window `main`) grants: the table's six.
inline constexpr std::array<std::string_view, 6> granted_commands{
    "list_devices", "pick_image", "start_job", "job_status", "build_info", "initial_image"};

// Matches `name` exactly (every byte counts, a NUL byte too) against the granted commands,
// reads `args_text` as the argument object and runs the command. Answers through `reply`
// exactly once, possibly later (pick_image) and from another thread:
//   "command NAME not found" for any other name (control characters in NAME shown escaped),
//   "invalid args for command `NAME`: READER TEXT" when the arguments are not one JSON text,
//   otherwise the command's answer or failure text.
void invoke(const Core& core, std::string_view name, std::string_view args_text,
            const Reply& reply);

}  // namespace vessik::core

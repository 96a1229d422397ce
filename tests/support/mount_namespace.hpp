// Work in a private mount namespace of its own: a child process unshares its mounts, makes
// them private, runs the work and hands back its text. Bind mounts made there (a directory
// bound onto its own subdirectory, say) vanish with the child and are never seen by anyone else.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vessik::testing {

// The text `work` returned in the child (or a text saying it ended abnormally); nothing, with
// `why` set, when this machine cannot give a private mount namespace (not root, namespaces off).
std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& work,
                                                      std::string& why);

// Moves the calling process (a child made for it) into a mount namespace of its own; the errno
// text, or "". The machine's mounts are made shared first, as a systemd machine has them, and the
// copies here become their slaves: a stick that a test running beside this one unmounts is
// unmounted here as well, instead of being held mounted (and its disk busy) by this copy, and it
// counts as within that test's reach. What is mounted here stays here.
std::string enter_own_mount_namespace();

// A bind mount of `from` at `to` (with everything mounted below `from`); the errno text, or "".
std::string bind_mount(const std::string& from, const std::string& to);

}  // namespace vessik::testing

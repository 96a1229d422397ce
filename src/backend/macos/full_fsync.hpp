// Flushes an open device through to the medium: F_FULLFSYNC where the system has it (a plain
// fsync on macOS only reaches the drive's cache), fsync elsewhere.
#pragma once

#include <expected>

namespace vessik::backend::macos {

std::expected<void, int> full_fsync(int fd);

// Settles a finished volume through its root directory opened before: `full_flush` (F_FULLFSYNC
// on a Mac). Some file systems refuse that request on a directory (ENOTTY, ENOTSUP, EINVAL);
// their files were each fsynced already, so the root's fsync and a system-wide sync then stand
// in, as the device flush falls back for a disk that refuses it.
using FullFlush = std::expected<void, int> (*)(int fd);
std::expected<void, int> settle_volume_root(int root, FullFlush full_flush = full_fsync);

}  // namespace vessik::backend::macos

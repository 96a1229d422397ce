// Flushes an open device through to the medium: F_FULLFSYNC where the system has it (a plain
// fsync on macOS only reaches the drive's cache), fsync elsewhere.
#pragma once

#include <expected>

namespace vessik::backend::macos {

std::expected<void, int> full_fsync(int fd);

}  // namespace vessik::backend::macos

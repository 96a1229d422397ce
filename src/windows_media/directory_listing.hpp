// Reads a whole directory listing into memory, so that a walk keeps no directory open while
// it descends: a deep tree then costs neither one descriptor nor one stack frame per level.
#pragma once

#include <filesystem>
#include <vector>

#include "backend/util/result.hpp"

namespace vessik::windows_media {

// The entries in the order the file system returns them, or the system error text.
Result<std::vector<std::filesystem::directory_entry>> list_directory(
    const std::filesystem::path& dir);

}  // namespace vessik::windows_media

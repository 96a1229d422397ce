// Where the application puts its private mount directories.
#pragma once

#include <filesystem>

namespace vessik::backend {

// TMPDIR when set and not empty (an empty one would mean the working directory), else the
// per-user temporary directory the system reports, else /tmp.
std::filesystem::path temporary_directory();

}  // namespace vessik::backend

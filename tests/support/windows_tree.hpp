// Windows-like image trees built from real files, for the installer-media tests.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vessik::testing {

// The smallest tree that passes inspection, in the mixed letter case real images use, with
// an empty directory and a nested file. Its regular files hold `windows_tree_bytes` bytes.
void windows_tree(const std::filesystem::path& root);
inline constexpr std::uint64_t windows_tree_bytes = 8 + 11 + 6 + 2 + 6;

}  // namespace vessik::testing

// inspect_tree: decides from directory entries and metadata alone whether a mounted image is
// a UEFI Windows installer that fits on FAT32, how many bytes its copy needs, and whether its
// install.wim must be split.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "backend/util/result.hpp"

namespace vessik::windows_media {

struct TreeSummary {
    std::uint64_t total_bytes = 0;                   // every regular file, split file included
    std::optional<std::filesystem::path> split_wim;  // sources/install.wim of 4 GiB or more,
                                                     // or the install image install.esd
    // split_wim is an ESD: its solid resources cannot be split, so it is exported to a WIM of
    // plain resources first, which can.
    bool split_needs_export = false;
};

// Files of this size or more do not fit on FAT32. The test build lowers it, so that the steps
// for an oversized install image run with small real images.
#ifdef VESSIK_TEST_FAT32_OVERSIZE
inline constexpr std::uint64_t fat32_oversize = VESSIK_TEST_FAT32_OVERSIZE;
#else
inline constexpr std::uint64_t fat32_oversize = std::uint64_t{1} << 32;
#endif

// Checks the required layout, then walks the whole tree with `visit`.
Result<TreeSummary> inspect_tree(const std::filesystem::path& root);

// Walks the tree below `dir`, adding every regular file's size to `total` and recording an
// oversized sources/install.wim (path relative to `root`) in `split_wim`; with `esd_install`
// (the tree's install image is sources/install.esd, there being no install.wim) an oversized
// sources/install.esd is recorded there instead, for export. Refuses symbolic
// links, special files, other oversized files, two names of one directory that FAT takes for
// one (trailing dots and spaces dropped, letter case folded), a directory met twice, and trees
// deeper or larger than tree_walk's limits.
Outcome visit(const std::filesystem::path& dir, const std::filesystem::path& root,
              std::uint64_t& total, std::optional<std::filesystem::path>& split_wim,
              bool esd_install = false);

}  // namespace vessik::windows_media

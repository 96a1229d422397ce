// copy_tree: copies the mounted image's file tree onto the target volume, leaving out at most
// one file (the oversized install.wim that is split instead).
#pragma once

#include <filesystem>
#include <optional>

#include "backend/util/result.hpp"
#include "windows_media/file_copy.hpp"

namespace vessik::windows_media {

// Creates `dst` (and missing parents), then copies every entry of `src` into it, directories
// followed through symbolic links, in listing order. The first failure ends the copy and what
// was copied stays: the system error text for a directory that cannot be created or listed,
// "复制失败: " + the system error text for a file. Each copied file passes through `settle`.
// When `stop` asks for it (between files and buffers), the copy ends with stopped_text.
Outcome copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst,
                  const std::optional<std::filesystem::path>& skip, const SettleFile& settle = {},
                  const StopRequested& stop = {});

}  // namespace vessik::windows_media

// copy_tree: copies the mounted image's file tree onto the target volume, leaving out at most
// one file (the oversized install.wim that is split instead).
#pragma once

#include <filesystem>
#include <optional>

#include "backend/util/result.hpp"
#include "windows_media/file_copy.hpp"

namespace vessik::windows_media {

// Creates `dst` (and missing parents), then copies every entry of `src` into it in listing
// order, walked and checked as the inspection walks and checks it (tree_walk). The first failure
// ends the copy and what was copied stays: the system error text for a directory that cannot be
// created, listed or read; "复制失败: " + the entry + ": " + the reason for an entry the checks
// refuse or that cannot be opened (a name already on the target included: nothing is
// replaced); "复制失败: " + the collision text for names FAT takes for one; "复制失败: " + the
// system error text when the data cannot be moved. Each copied file passes through `settle`, on
// threads of a SettleQueue while the copy goes on; a failure there ends the copy at the next
// file with "复制失败: " + its text, and no copy returns before every file is settled.
// When `stop` asks for it (between entries and buffers), the copy ends with stopped_text.
Outcome copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst,
                  const std::optional<std::filesystem::path>& skip, const SettleFile& settle = {},
                  const StopRequested& stop = {});

}  // namespace vessik::windows_media

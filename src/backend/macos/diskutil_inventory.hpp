// Reads the whole disks out of `diskutil list -plist external physical`, converted to JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend::macos {

// "无法读取磁盘列表" unless the top level is an object with an "AllDisksAndPartitions"
// array; elements without a text "DeviceIdentifier" or an unsigned 64-bit integer "Size" are
// left out silently. Order and duplicates are kept; `mounted` is always false.
Result<std::vector<Disk>> disks_from_diskutil_list(const nlohmann::json& list);

}  // namespace vessik::backend::macos

// Reads the disks a user may write to out of `lsblk --json --bytes`, as a pure function over the
// parsed answer.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/disk.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend::linux_os {

// The columns the reader relies on, for `lsblk --output`.
inline constexpr const char* lsblk_columns = "NAME,TYPE,SIZE,TRAN,HOTPLUG,RM,RO,MOUNTPOINTS";

// Answers whether the kernel disk `name` (an mmcblk device) is an SD card rather than soldered
// eMMC storage.
using SdCardProbe = std::function<bool(const std::string& name)>;

// True for a place where removable media are mounted: below /media, /run/media or /mnt, every
// component a plain name ("/mediafoo" and "/media/../etc" are not).
bool is_removable_media_place(std::string_view mount_point);

// True for a directory in which the installer pipeline mounted a stick's new volume:
// "vessik-volume-" and six characters, directly in `temporary` (the temporary directory). A job
// that was killed leaves the stick mounted there; the next job unmounts it like any other.
bool is_private_volume_dir(std::string_view mount_point, const std::filesystem::path& temporary);

// "无法读取磁盘列表" unless the top level is an object with a "blockdevices" array. Listed, in
// lsblk's order: whole disks (type "disk", non-zero size, not read-only) attached by USB and
// hot-pluggable or removable, and SD cards. Left out silently: any disk named in
// `system_disks` (those holding "/" or active swap), any disk whose tree (partitions and the
// device-mapper / md devices built on them) is mounted anywhere but a removable-media place or
// holds swap, and any disk with a field missing or of the wrong type, since it cannot be
// judged safe. A private volume directory in `temporary` counts as a removable-media place.
Result<std::vector<Disk>> disks_from_lsblk(const nlohmann::json& list,
                                           const SdCardProbe& is_sd_card,
                                           const std::vector<std::string>& system_disks,
                                           const std::filesystem::path& temporary = {});

}  // namespace vessik::backend::linux_os

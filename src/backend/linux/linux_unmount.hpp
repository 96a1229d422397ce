// Unmounts one disk's file systems so that no path a user can change redirects the unmount to
// another file system: the mounts are found by device in the kernel's table, each mount
// point's folder is opened one component at a time without following symbolic links, and the
// unmount names the mount through that open folder once a fresh table confirms it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "backend/linux/linux_mount_table.hpp"
#include "backend/util/result.hpp"

namespace vessik::backend::linux_os {

// The device numbers of the whole disk `name`, its partitions and everything built on them
// (device-mapper, md), read from sysfs. "目标磁盘状态已改变，请刷新后重试" when sysfs does
// not list the disk.
Result<std::vector<dev_t>> disk_tree_devices(const std::filesystem::path& sysfs,
                                             std::string_view name);

// Unmounts every mount that `mount_table` (mountinfo text, perhaps read a while ago) lists on
// `devices`, nested mounts first. Stops at the first that fails:
// "umount 失败: <mount point>: <system error text>", or "umount 失败: <mount point>: 挂载点已改变"
// when the place no longer holds that mount of this disk.
Outcome unmount_mounts(const std::vector<dev_t>& devices, std::string_view mount_table);

// Unmounts the one listed `mount` of `devices` as unmount_mounts does, with its texts.
Outcome unmount_one(const Mount& mount, const std::vector<dev_t>& devices);

}  // namespace vessik::backend::linux_os

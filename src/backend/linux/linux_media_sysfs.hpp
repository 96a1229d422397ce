// Which whole disks hold a file, and which hold the running system: the file's device number,
// read through sysfs, followed from a partition to its disk, from device-mapper and md devices
// to every device beneath them, and from a loop device to the disks that hold its backing file.
// The sysfs root is a parameter so the walk can be tried on trees built for the purpose.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/result.hpp"

namespace vessik::backend::linux_os {

// The kernel name of the disk at a device path: "/dev/sdb" → "sdb".
inline std::string kernel_name(std::string_view device_path) {
    constexpr std::string_view prefix = "/dev/";
    if (device_path.starts_with(prefix)) device_path.remove_prefix(prefix.size());
    return std::string(device_path);
}

// What people call the whole disk `name`: the vendor and model the kernel reports for it
// (device/vendor, device/model), trimmed, followed by the kernel name in brackets, as in
// "SanDisk Ultra (sdb)"; the kernel name alone when neither is known. A field holding anything
// but printable ASCII is left out: it comes from the device and is shown as it is.
std::string disk_label(const std::filesystem::path& sysfs, const std::string& name);

// True for a kernel whole-disk name listed under <sysfs>/block: not empty, no slash, not "."
// or "..". Partitions are never listed there.
bool is_whole_disk_name(const std::filesystem::path& sysfs, std::string_view name);

// The names of every block device the device `dev` rests on, itself (or its disk, for a
// partition) included. "无法确定系统或镜像所在磁盘" when sysfs does not know the device.
Result<std::vector<std::string>> disks_beneath(const std::filesystem::path& sysfs, dev_t dev);

// The mount source of the file system numbered `dev` in /proc/self/mountinfo text, when the
// kernel lists one (file systems such as btrfs report a device number of their own, not their
// disk's).
std::optional<std::string> mount_source(std::string_view mountinfo, dev_t dev);

// The whole disks that hold `path` (which must exist): its file system's device through sysfs,
// or through the mount source where the device number is not a block device. Empty for a file
// system on no disk at all (tmpfs, ramfs, an initramfs root). System error text when `path`
// cannot be examined.
Result<std::vector<std::string>> disks_holding(
    const std::filesystem::path& path, const std::filesystem::path& sysfs = "/sys",
    const std::filesystem::path& mountinfo = "/proc/thread-self/mountinfo");

// The whole disks beneath the running system's root (`root`) and beneath every active swap
// area that `swaps` (the /proc/swaps table) lists, partition or file. Fails with the text of
// disks_holding, rather than answering too few, when one of them cannot be traced; a system
// without a swap table has no swap.
Result<std::vector<std::string>> system_disks(
    const std::filesystem::path& root = "/", const std::filesystem::path& swaps = "/proc/swaps",
    const std::filesystem::path& sysfs = "/sys",
    const std::filesystem::path& mountinfo = "/proc/thread-self/mountinfo");

}  // namespace vessik::backend::linux_os

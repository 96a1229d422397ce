// Inventory, lock, unmount, flush and paced writeback of the Linux platform. The installer-media
// operations live in linux_media.cpp, the clean-up after a killed job in linux_leftovers.cpp.
#include "backend/linux/linux_platform.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backend/linux/linux_device_lock.hpp"
#include "backend/linux/linux_disk_use.hpp"
#include "backend/linux/linux_inventory.hpp"
#include "backend/linux/linux_media_sysfs.hpp"
#include "backend/linux/linux_mount_table.hpp"
#include "backend/linux/linux_pacing.hpp"
#include "backend/linux/linux_unmount.hpp"
#include "backend/platform/temporary_directory.hpp"
#include "backend/tools/process.hpp"

namespace vessik::backend::linux_os {
namespace {

// The MMC core names the card type in sysfs: "SD" for a card, "MMC" for soldered eMMC.
bool sysfs_says_sd_card(const std::string& name) {
    std::ifstream type("/sys/block/" + name + "/device/type");
    std::string word;
    return type >> word && word == "SD";
}

Result<nlohmann::json> lsblk() {
    const auto out = command("lsblk", {"--json", "--bytes", "--output", lsblk_columns});
    if (!out) return fail(out.error());
    auto list = nlohmann::json::parse(*out, nullptr, /*allow_exceptions=*/false);
    if (list.is_discarded()) return fail("无法读取磁盘列表");
    return list;
}

// Whether the disk is in use in a way our unmount cannot undo (see linux_disk_use.hpp). The
// exclusive open says something only while nothing of ours is mounted from the disk: a mount
// of our own, which the job takes off, holds the disk as well.
bool in_use_beyond_reach(const Disk& disk, const std::vector<Mount>& own,
                         const std::vector<std::vector<Mount>>& others) {
    const std::string name = kernel_name(disk.path);
    if (has_holders("/sys", name)) return true;
    const auto devices = disk_tree_devices("/sys", name);
    if (!devices) return true;
    if (mounted_beyond_reach(*devices, own, others)) return true;
    const bool mounted_here =
        std::ranges::any_of(own, [&](const Mount& m) { return mounted_from(m, *devices); });
    return !mounted_here && held_exclusively(disk.path);
}

}  // namespace

// The inventory, the desktop's volumes and what is in use are the system's, wherever the job's
// own mounts are.
Result<std::vector<Disk>> LinuxPlatform::disks() const {
    return in_system_mounts([&] { return disks_here(); },
                            Result<std::vector<Disk>>(fail(system_mounts_unreachable)));
}

Result<std::vector<Disk>> LinuxPlatform::disks_here() const {
    const auto list = lsblk();
    if (!list) return fail(list.error());
    // lsblk does not show every way a disk can carry the system: a root or a swap file on a
    // loop device whose backing file is on it, for one. sysfs does.
    const auto system = system_disks();
    if (!system) return fail(system.error());
    auto found = disks_from_lsblk(*list, sysfs_says_sd_card, *system, temporary_directory());
    if (!found || found->empty()) return found;

    const auto own = parse_mount_table(read_mount_table());
    std::vector<std::vector<Mount>> others;
    for (const auto& table : other_mount_tables()) others.push_back(parse_mount_table(table));
    std::vector<Disk> offered;
    for (auto& disk : *found) {
        if (in_use_beyond_reach(disk, own, others)) continue;
        disk.name = disk_label("/sys", disk.name);
        offered.push_back(std::move(disk));
    }
    return offered;
}

Result<UniqueFd> LinuxPlatform::lock_disk(const Disk& disk) const {
    return lock_whole_disk(disk.path);
}

// The desktop's volumes are in the system's namespace; a job in a namespace of its own may
// hold copies of them too (of a volume a path it keeps lies on), each holding the disk as
// firmly as the original. Both come off, the job's first, each unmounted, never detached:
// a copy that stays busy fails the job here rather than the erase or the write after it.
Outcome LinuxPlatform::unmount_disk(const Disk& disk) const {
    if (auto own = unmount_disk_here(disk); !own) return own;
    return in_system_mounts([&] { return unmount_disk_here(disk); },
                            Outcome(fail(system_mounts_unreachable)));
}

// The writer opens the disk with O_EXCL afterwards (open_for_writing). The private directory of
// a volume that a killed job of ours left mounted goes with its mount.
Outcome LinuxPlatform::unmount_disk_here(const Disk& disk) const {
    const auto devices = disk_tree_devices("/sys", kernel_name(disk.path));
    if (!devices) return fail(devices.error());
    const auto table = read_mount_table();
    const auto temporary = temporary_directory();
    std::vector<std::string> ours;
    for (const auto& mount : mounts_on(parse_mount_table(table), *devices))
        if (is_private_volume_dir(mount.point, temporary)) ours.push_back(mount.point);
    if (auto unmounted = unmount_mounts(*devices, table); !unmounted) return unmounted;
    for (const auto& dir : ours) ::rmdir(dir.c_str());
    return {};
}

// O_EXCL: a block device that is mounted or claimed again since the unmount makes the open fail
// rather than be written over.
std::expected<UniqueFd, int> LinuxPlatform::open_for_writing(const Disk& disk) const {
    UniqueFd device(::open(disk.path.c_str(), O_RDWR | O_CLOEXEC | O_EXCL));
    if (!device) return std::unexpected(errno);
    return device;
}

// The logical sector size, the unit a device opened for direct I/O accepts; anything that is not
// a block device takes writes of any length.
std::expected<std::size_t, int> LinuxPlatform::block_size(int fd) const {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno);
    if (!S_ISBLK(info.st_mode)) return 1;
    int size = 0;
    if (::ioctl(fd, BLKSSZGET, &size) != 0) return std::unexpected(errno);
    return static_cast<std::size_t>(size > 0 ? size : 1);
}

std::expected<void, int> LinuxPlatform::wrote_chunk(int fd, std::uint64_t offset,
                                                    std::size_t length) const {
    return pace_writeback(fd, offset, length);
}

std::expected<void, int> LinuxPlatform::flush(int fd) const {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    return {};
}

}  // namespace vessik::backend::linux_os

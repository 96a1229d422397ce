// Inventory, unmount, flush and paced writeback of the Linux platform. The installer-media
// operations live in linux_media.cpp.
#include "backend/linux/linux_platform.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backend/linux/linux_inventory.hpp"
#include "backend/linux/linux_media_sysfs.hpp"
#include "backend/linux/linux_mount_table.hpp"
#include "backend/linux/linux_pacing.hpp"
#include "backend/linux/linux_unmount.hpp"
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

}  // namespace

Result<std::vector<Disk>> LinuxPlatform::disks() const {
    const auto list = lsblk();
    if (!list) return fail(list.error());
    // lsblk does not show every way a disk can carry the system: a root or a swap file on a
    // loop device whose backing file is on it, for one. sysfs does.
    const auto system = system_disks();
    if (!system) return fail(system.error());
    return disks_from_lsblk(*list, sysfs_says_sd_card, *system);
}

// The writer opens the disk with O_EXCL afterwards (open_for_writing).
Outcome LinuxPlatform::unmount_disk(const Disk& disk) const {
    const auto devices = disk_tree_devices("/sys", disk.name);
    if (!devices) return fail(devices.error());
    return unmount_mounts(*devices, read_mount_table());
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

// Restoring and powering down a stick on Linux, as root in the helper, and where its volumes
// are mounted. The disk's node is opened once and checked to be the block device that sysfs
// names (by the node's kernel name: the listed name is the maker's label), and an exclusive BSD
// lock on it keeps udev (and the automounter behind it) away until the new file system is
// complete; what the desktop had mounted comes off under that lock.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/linux/linux_media_partition.hpp"
#include "backend/linux/linux_media_sysfs.hpp"
#include "backend/linux/linux_mount_table.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/linux/linux_unmount.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t fat32_limit = std::uint64_t{32} << 30;
constexpr std::size_t mib = 1 << 20;
constexpr const char* cannot_power_off = "无法让 U 盘断电: ";
// A disk without a SCSI device (a loop device, an NVMe drive): the kernel has no switch for it.
constexpr const char* no_power_switch = "这不是可以断电的磁盘";

// What power_off_held answers when the held disk is no longer there.
constexpr const char* replaced_text = "写入的 U 盘已被拔出或更换";

// "8:16", as sysfs names a device by its number.
std::string device_number_text(dev_t device) {
    return std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
}

// The "dev" file of the device folder open as `folder`; empty when it cannot be read (the device
// is gone).
std::string listed_number(int folder) {
    const UniqueFd file(::openat(folder, "dev", O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    char text[32];
    const ssize_t n = ::read(file.get(), text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

// The device number sysfs gives the disk `name` ("8:16").
std::optional<dev_t> sysfs_device_number(const fs::path& sysfs, const std::string& name) {
    std::ifstream in(sysfs / "block" / name / "dev");
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    if (!(in >> major_number >> colon >> minor_number) || colon != ':') return std::nullopt;
    return ::makedev(major_number, minor_number);
}

// The disk's node, opened once for the whole change: a block device, and the very one that
// sysfs lists under the disk's name (a node that was replaced leads elsewhere).
Result<UniqueFd> open_disk(const Disk& target) {
    const auto name = kernel_name(target.path);
    if (target.path != "/dev/" + name || !is_whole_disk_name("/sys", name))
        return fail("无效设备路径");
    UniqueFd fd(::open(target.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail("无法打开目标磁盘: " + last_system_error());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("无法打开目标磁盘: " + last_system_error());
    const auto expected = sysfs_device_number("/sys", name);
    if (!S_ISBLK(info.st_mode) || !expected || info.st_rdev != *expected)
        return fail("目标磁盘状态已改变，请刷新后重试");
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail("无法打开目标磁盘: " + last_system_error());
    return fd;
}

// The partitions the kernel knows of the disk now (the hybrid image's 4 MB one among them).
std::vector<std::string> partition_nodes(const std::string& name) {
    std::vector<std::string> nodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/block/" + name, error)) {
        const auto child = entry.path().filename().string();
        if (child.starts_with(name) && fs::exists(entry.path() / "partition", error) &&
            fs::exists("/dev/" + child, error))
            nodes.push_back("/dev/" + child);
    }
    return nodes;
}

Outcome zero(int fd, std::uint64_t offset, std::size_t length) {
    const std::string zeros(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pwrite(fd, zeros.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return fail("写入失败（已写入 " + std::to_string(done) +
                        " 字节）: " + (n < 0 ? last_system_error() : system_error_text(ENOSPC)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Both ends of the disk: the MBR and the primary GPT at the start, the backup GPT at the end;
// whatever a signature scan does not recognise goes too.
Outcome zero_ends(int fd, std::uint64_t size) {
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, mib));
    if (auto zeroed = zero(fd, 0, head); !zeroed) return zeroed;
    const std::uint64_t tail_start = size > mib ? size - mib : 0;
    if (auto zeroed = zero(fd, tail_start, static_cast<std::size_t>(size - tail_start)); !zeroed)
        return zeroed;
    while (::fsync(fd) != 0)
        if (errno != EINTR) return fail("刷新磁盘失败: " + last_system_error());
    return {};
}

}  // namespace

Outcome LinuxPlatform::restore_disk(const Disk& target, std::string_view label) const {
    auto disk = open_disk(target);
    if (!disk) return fail(std::move(disk.error()));
    // What the desktop mounted comes off under the lock, which keeps it from mounting again.
    if (auto off = unmount_disk(target); !off) return off;

    // Every signature the kernel's partitions carry, then the disk's own: both GPT headers
    // with the protective MBR, ISO 9660 and the hybrid image's marks.
    for (const auto& partition : partition_nodes(kernel_name(target.path)))
        if (auto wiped = command("wipefs", {"-a", partition}); !wiped) return fail(wiped.error());
    if (auto wiped = command("wipefs", {"-a", target.path}); !wiped) return fail(wiped.error());
    if (auto zeroed = zero_ends(disk->get(), target.size); !zeroed) return zeroed;

    const bool fat32 = target.size <= fat32_limit;
    // One partition over the whole disk, aligned by sfdisk: FAT32 with LBA (0c) or exFAT (07).
    const std::string table = std::string("label: dos\n,,") + (fat32 ? "c" : "7") + "\n";
    if (auto written = command("sfdisk", {"--quiet", "--no-tell-kernel", target.path}, table);
        !written)
        return fail(written.error());
    if (auto told = command("partx", {"-u", target.path}); !told) return fail(told.error());

    const std::string partition = first_partition_path(target.path);
    const std::string name(label);
    auto made = fat32 ? command("mkfs.fat", {"-F", "32", "-n", name, partition})
                      : command("mkfs.exfat", {"-L", name, partition});
    if (!made) return fail(made.error());
    // The file system went through the partition's node; what the disk's node has cached of
    // the same bytes is the old image's, and whoever probes the disk next (udev) would read it.
    (void)::ioctl(disk->get(), BLKFLSBUF, 0);
    return {};
}

Outcome LinuxPlatform::power_off(const Disk& target) const {
    // The disk's own directory in sysfs, checked to be the node's device, then its SCSI
    // device's delete switch: the kernel flushes the disk, stops it and forgets it.
    auto disk = open_disk(target);
    if (!disk) return fail(std::move(disk.error()));
    UniqueFd block(
        ::open(("/sys/block/" + kernel_name(target.path)).c_str(), O_DIRECTORY | O_CLOEXEC));
    if (!block) return fail(cannot_power_off + last_system_error());
    UniqueFd device(::openat(block.get(), "device", O_DIRECTORY | O_CLOEXEC));
    if (!device) return fail(std::string(cannot_power_off) + no_power_switch);
    UniqueFd remove(::openat(device.get(), "delete", O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!remove) return fail(std::string(cannot_power_off) + no_power_switch);
    disk->reset();  // the lock goes before the disk does
    while (::write(remove.get(), "1", 1) != 1)
        if (errno != EINTR) return fail(cannot_power_off + last_system_error());
    return {};
}

Result<HeldDisk> LinuxPlatform::hold_disk(const Disk& target) const {
    return hold_disk_in("/sys", target);
}

Outcome LinuxPlatform::power_off(const Disk& target, const HeldDisk& held) const {
    if (!held.listing) return power_off(target);
    return power_off_held("/sys", held);
}

Result<HeldDisk> hold_disk_in(const fs::path& sysfs, const Disk& target) {
    const auto name = kernel_name(target.path);
    if (target.path != "/dev/" + name || !is_whole_disk_name(sysfs, name))
        return fail("无效设备路径");
    const UniqueFd node(
        ::open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!node || ::fstat(node.get(), &info) != 0)
        return fail("无法打开目标磁盘: " + last_system_error());
    const auto listed = sysfs_device_number(sysfs, name);
    if (!S_ISBLK(info.st_mode) || !listed || info.st_rdev != *listed)
        return fail("目标磁盘状态已改变，请刷新后重试");
    std::error_code error;
    auto place = fs::canonical(sysfs / "dev" / "block" / device_number_text(info.st_rdev), error);
    if (error) return fail("目标磁盘状态已改变，请刷新后重试");
    UniqueFd listing(::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return fail("目标磁盘状态已改变，请刷新后重试");
    return HeldDisk{info.st_rdev, place.string(), std::move(listing)};
}

Outcome power_off_held(const fs::path& sysfs, const HeldDisk& held) {
    // The kernel removes a device's folder when the device goes: the held folder then answers
    // nothing, while the name, and even the number, may already belong to another device.
    std::error_code error;
    const auto place =
        fs::canonical(sysfs / "dev" / "block" / device_number_text(held.device), error);
    if (error || place.string() != held.place ||
        listed_number(held.listing.get()) != device_number_text(held.device) + "\n")
        return fail(replaced_text);
    UniqueFd device(::openat(held.listing.get(), "device", O_DIRECTORY | O_CLOEXEC));
    if (!device) return fail(std::string(cannot_power_off) + no_power_switch);
    UniqueFd remove(::openat(device.get(), "delete", O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!remove) return fail(std::string(cannot_power_off) + no_power_switch);
    while (::write(remove.get(), "1", 1) != 1)
        if (errno != EINTR) return fail(cannot_power_off + last_system_error());
    return {};
}

std::vector<std::string> LinuxPlatform::mount_points(const Disk& disk) const {
    return in_system_mounts([&] { return mount_points_here(disk); }, std::vector<std::string>{});
}

std::vector<std::string> LinuxPlatform::mount_points_here(const Disk& disk) const {
    std::vector<std::string> points;
    const auto devices = disk_tree_devices("/sys", kernel_name(disk.path));
    if (!devices) return points;
    for (const auto& mount : mounts_on(parse_mount_table(read_mount_table()), *devices))
        points.push_back(mount.point);
    return points;
}

}  // namespace vessik::backend::linux_os

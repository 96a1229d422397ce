// Installer-media operations of the Linux platform: the opened ISO mounted read-only through a
// loop device set up from its descriptor, the system and image disks found through sysfs, and the
// target erased with wipefs, sfdisk and mkfs.fat and mounted on a private directory until the
// pipeline is done with it. The pipeline holds the disk's lock throughout (lock_disk), so the
// tools are told not to lock it themselves: they would wait for us.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "backend/linux/linux_device_lock.hpp"
#include "backend/linux/linux_loop.hpp"
#include "backend/linux/linux_media_partition.hpp"
#include "backend/linux/linux_media_sysfs.hpp"
#include "backend/linux/linux_mount_table.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/linux/linux_run_as_user.hpp"
#include "backend/platform/temporary_directory.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/utf8.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;

// GPT type of a Windows data partition ("Microsoft basic data").
constexpr const char* partition_table =
    "label: gpt\n"
    "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";

// Removes a mount directory on every path out of erase_disk unless it is handed on.
class VolumeDirectory {
  public:
    explicit VolumeDirectory(fs::path path) : path_(std::move(path)) {}
    VolumeDirectory(const VolumeDirectory&) = delete;
    VolumeDirectory& operator=(const VolumeDirectory&) = delete;
    ~VolumeDirectory() {
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    const fs::path& path() const { return path_; }
    fs::path release() { return std::exchange(path_, {}); }

  private:
    fs::path path_;
};

// What a partition table tool leaves where the new partition starts and ends is whatever the
// stick held there before: an old volume's boot sector, say, which anyone probing the new
// partition before mkfs.fat has run takes for the old volume. The first and last MiB of the
// partition hold every signature a prober looks for first; they are zeroed and flushed. The
// exclusive open refuses a partition that something holds (a mount).
Outcome clear_old_signatures(const std::string& partition) {
    constexpr off_t span = 1 << 20;
    const auto failed = [] { return fail("无法清除旧文件系统标记: " + last_system_error()); };
    const UniqueFd fd(::open(partition.c_str(), O_WRONLY | O_EXCL | O_CLOEXEC | O_NOCTTY));
    if (!fd) return failed();
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return failed();
    const std::vector<char> zeros(static_cast<std::size_t>(std::min(span, size)));
    for (const off_t offset : {off_t{0}, size - static_cast<off_t>(zeros.size())}) {
        std::size_t done = 0;
        while (done < zeros.size()) {
            const ssize_t n = ::pwrite(fd.get(), zeros.data() + done, zeros.size() - done,
                                       offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return n == 0 ? fail("无法清除旧文件系统标记: " + system_error_text(EIO))
                              : failed();
            done += static_cast<std::size_t>(n);
        }
    }
    while (::fsync(fd.get()) != 0)
        if (errno != EINTR) return failed();
    return {};
}

}  // namespace

bool LinuxPlatform::is_whole_disk_path(std::string_view path) const {
    constexpr std::string_view prefix = "/dev/";
    return path.starts_with(prefix) && is_whole_disk_name("/sys", path.substr(prefix.size()));
}

Outcome LinuxPlatform::check_not_system_or_image(const Disk& target,
                                                 const std::filesystem::path& image) const {
    return in_system_mounts([&] { return check_here(target, image); },
                            Outcome(fail(system_mounts_unreachable)));
}

Outcome LinuxPlatform::check_here(const Disk& target, const std::filesystem::path& image) const {
    // "/" is checked completely before the image, so a problem with the system disk hides
    // anything about the image.
    for (const fs::path& path : {fs::path("/"), image}) {
        if (utf8_fault(path.native())) return fail("路径不是 UTF-8");
        auto disks = disks_holding(path);
        if (!disks) return fail(disks.error());
        if (std::ranges::find(*disks, kernel_name(target.path)) != disks->end())
            return fail("目标磁盘包含系统或镜像文件。");
    }
    return {};
}

Result<UniqueFd> LinuxPlatform::attach_image(const ImageFile& image,
                                             const std::filesystem::path& path,
                                             const std::filesystem::path& dir) const {
    // The loop device stays attached, and locked, while the answered descriptor is open; the
    // mount holds it too, so that it goes when both have let go.
    auto loop = attach_loop(image.fd(), path.string());
    if (!loop) return fail("无法挂载 ISO: " + loop.error());
    const std::string device = loop->path();
    UniqueFd held = std::move(*loop).take();
    const auto refused = [&held](std::string text) {
        detach_loop(held.get());
        return fail(std::move(text));
    };
    // Windows images carry their tree in UDF; the ISO 9660 tree is the fallback for the rest.
    auto run = run_tool(
        "mount", {"-o", "ro,nosuid,nodev,noexec", "-t", "udf,iso9660", device, dir.string()});
    if (!run) return refused("无法挂载 ISO: " + system_error_text(run.error()));
    if (!run->succeeded()) return refused("挂载 ISO 失败: " + lossy_utf8(run->err));
    return held;
}

// "Done" means nothing of the job is left: a mount that stays (something inside it keeps it
// busy) or a loop device that stays bound fails the job instead of being left behind unseen.
Outcome LinuxPlatform::detach_image(const std::filesystem::path& dir, int attachment) const {
    const auto unmounted = run_tool("umount", {dir.string()});
    if (!unmounted || !unmounted->succeeded()) {
        const auto table = parse_mount_table(read_mount_table());
        if (std::ranges::any_of(table, [&](const Mount& m) { return m.point == dir.string(); }))
            return fail("无法卸载 ISO: " + (unmounted ? lossy_utf8(unmounted->err)
                                                      : system_error_text(unmounted.error())));
    }
    if (attachment < 0) return {};
    if (auto released = release_loop(attachment); !released)
        return fail("无法释放 ISO 的循环设备: " + system_error_text(released.error()));
    return {};
}

Result<std::filesystem::path> LinuxPlatform::erase_disk(const Disk& target) const {
    if (auto wiped = command("wipefs", {"--lock=no", "-a", target.path}); !wiped)
        return fail(wiped.error());
    // The kernel learns of the new table from partx below, which also works on devices that
    // refuse a full re-read of their table. (udev learns of it once the disk's lock is gone:
    // waiting for it here, as `udevadm settle` would, would wait for ever.)
    if (auto written = command("sfdisk", {"--quiet", "--no-tell-kernel", "--lock=no", target.path},
                               partition_table);
        !written)
        return fail(written.error());
    if (auto told = command("partx", {"-u", target.path}); !told) return fail(told.error());

    const std::string partition = first_partition_path(target.path);
    if (auto cleared = clear_old_signatures(partition); !cleared) return fail(cleared.error());
    if (auto made = command("mkfs.fat", {"-F", "32", "-n", "WINSETUP", partition}); !made)
        return fail(made.error());

    // The tools that run as the job's user (the WIM splitter) write into the volume: for this
    // job it is theirs alone, whatever its files said before.
    std::string options = "nosuid,nodev,noexec";
    if (user_ && *user_ != ::geteuid()) {
        const auto user = user_identity(*user_);
        if (!user) return fail("无法确定用户身份: " + system_error_text(user.error()));
        options += ",uid=" + std::to_string(user->uid) + ",gid=" + std::to_string(user->gid) +
                   ",umask=077";
    }
    std::string name = (temporary_directory() / "vessik-volume-XXXXXX").string();
    if (!::mkdtemp(name.data())) return fail(last_system_error());
    VolumeDirectory dir{fs::path(name)};
    if (auto mounted =
            command("mount", {"-t", "vfat", "-o", options, partition, dir.path().string()});
        !mounted)
        return fail(mounted.error());
    return dir.release();
}

// The folder lies in the helper's temporary directory, which the user cannot enter: the tool
// reaches it only through the descriptor it is handed.
std::expected<void, int> LinuxPlatform::give_folder_to_user(int folder) const {
    if (!user_ || *user_ == ::geteuid()) return {};
    if (::fchown(folder, *user_, static_cast<gid_t>(-1)) != 0) return std::unexpected(errno);
    return {};
}

std::expected<ToolRun, int> LinuxPlatform::run_as_user(std::string_view program,
                                                       const std::vector<std::string>& args,
                                                       int input,
                                                       std::span<const PassedFd> pass) const {
    std::optional<UserIdentity> user;
    if (user_ && *user_ != ::geteuid()) {
        auto identity = user_identity(*user_);
        if (!identity) return std::unexpected(identity.error());
        user = std::move(*identity);
    }
    return run_tool_as(user, program, args, input, pass);
}

// One syncfs for the whole volume: it writes everything back and reports any write-back error
// on the file system since `root` was opened, including those of files already closed. An fsync
// per file would cost a flush of the stick per file for nothing more.
std::expected<void, int> LinuxPlatform::settle_file(int /*fd*/) const {
    return {};
}

std::expected<void, int> LinuxPlatform::settle_volume(int root) const {
    while (::syncfs(root) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    return {};
}

Outcome LinuxPlatform::release_volume(const std::filesystem::path& mount_point) const {
    if (auto unmounted = command("umount", {mount_point.string()}); !unmounted)
        return fail(unmounted.error());
    if (::rmdir(mount_point.c_str()) != 0) return fail(last_system_error());
    return {};
}

}  // namespace vessik::backend::linux_os

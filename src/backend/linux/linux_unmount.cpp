// A mount point's folders may belong to a user, who can swap one for a symbolic link or
// another folder at any moment; `umount <path>` would then unmount whatever the path leads to.
// Here the folder holding the mount point is opened component by component with O_NOFOLLOW,
// which pins it, and the unmount goes through /proc/self/fd/N/<name> with UMOUNT_NOFOLLOW: the
// kernel jumps straight to the pinned folder and does not follow a link in its place. Just
// before, the mount at that place is checked to be the listed one, still mounted from this
// disk by a fresh table. (The mount itself cannot be held open: that would make it busy.)
#include "backend/linux/linux_unmount.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "backend/linux/linux_media_sysfs.hpp"
#include "backend/linux/linux_mount_table.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;

// Stacks deeper than this are a loop in what sysfs shows, not a real arrangement of devices.
constexpr int max_depth = 16;

void collect(const fs::path& dir, int depth, std::vector<dev_t>& devices) {
    if (depth > max_depth) return;
    std::ifstream number(dir / "dev");
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    if (!(number >> major_number >> colon >> minor_number) || colon != ':') return;
    const dev_t dev = makedev(major_number, minor_number);
    if (std::ranges::find(devices, dev) != devices.end()) return;
    devices.push_back(dev);

    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        std::error_code ignored;
        if (fs::exists(entry.path() / "partition", ignored))
            collect(entry.path(), depth + 1, devices);
    }
    for (const auto& holder : fs::directory_iterator(dir / "holders", error)) {
        std::error_code ignored;
        const auto target = fs::canonical(holder.path(), ignored);
        if (!ignored) collect(target, depth + 1, devices);
    }
}

// The folder `path` (absolute), reached without following a symbolic link anywhere.
std::expected<UniqueFd, int> open_folder_without_links(std::string_view path) {
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(errno);
    while (!path.empty()) {
        if (path.front() != '/') return std::unexpected(EINVAL);
        path.remove_prefix(1);
        const auto end = path.find('/');
        const std::string name(path.substr(0, end));
        path = end == path.npos ? std::string_view() : path.substr(end);
        if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
        UniqueFd next(
            ::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (!next) return std::unexpected(errno);
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
        if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);  // the link itself
        folder = std::move(next);
    }
    return folder;
}

}  // namespace

Outcome unmount_one(const Mount& mount, const std::vector<dev_t>& devices) {
    const auto failed = [&](const std::string& why) {
        return fail("umount 失败: " + mount.point + ": " + why);
    };
    const auto slash = mount.point.rfind('/');
    if (slash == std::string::npos || slash + 1 == mount.point.size())
        return failed(system_error_text(EINVAL));  // "/" or not a path
    const std::string name = mount.point.substr(slash + 1);
    auto folder = open_folder_without_links(std::string_view(mount.point).substr(0, slash));
    if (!folder) return failed(system_error_text(folder.error()));

    struct statx place {};
    if (::statx(folder->get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID,
                &place) != 0)
        return failed(last_system_error());
    if (!(place.stx_mask & STATX_MNT_ID)) return failed(system_error_text(ENOSYS));
    const auto now = parse_mount_table(read_mount_table());
    const auto held = std::ranges::find_if(
        now, [&](const Mount& m) { return static_cast<std::uint64_t>(m.id) == place.stx_mnt_id; });
    if (place.stx_mnt_id != static_cast<std::uint64_t>(mount.id) || held == now.end() ||
        !mounted_from(*held, devices))
        return failed("挂载点已改变");

    const std::string target = "/proc/self/fd/" + std::to_string(folder->get()) + "/" + name;
    if (::umount2(target.c_str(), UMOUNT_NOFOLLOW) != 0) return failed(last_system_error());
    return {};
}

Result<std::vector<dev_t>> disk_tree_devices(const std::filesystem::path& sysfs,
                                             std::string_view name) {
    constexpr const char* changed = "目标磁盘状态已改变，请刷新后重试";
    if (!is_whole_disk_name(sysfs, name)) return fail(changed);
    std::error_code error;
    const auto dir = fs::canonical(sysfs / "block" / std::string(name), error);
    if (error) return fail(changed);
    std::vector<dev_t> devices;
    collect(dir, 0, devices);
    if (devices.empty()) return fail(changed);
    return devices;
}

Outcome unmount_mounts(const std::vector<dev_t>& devices, std::string_view mount_table) {
    for (const auto& mount : mounts_on(parse_mount_table(mount_table), devices))
        if (auto done = unmount_one(mount, devices); !done) return done;
    return {};
}

}  // namespace vessik::backend::linux_os

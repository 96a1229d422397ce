// unshare(CLONE_NEWNS) gives the process copies of every mount of the system. Each copy holds
// its file system as firmly as the original: a stick that its owner unmounts elsewhere would
// stay mounted here, busy and unflushed, for as long as the job runs. So the copies of file
// systems on devices (and of FUSE file systems, whose daemons would wait for us) go at once,
// detached, unless a path the job needs lies on them. Unmounting them here reaches nowhere
// else: propagation was made private first.
//
// setns into a mount namespace needs a thread whose file-system context (root, working folder)
// is its own, which is why the system's namespace is joined by a short-lived thread that first
// unshares that context, never by a thread that the rest of the process relies on.
#include "backend/linux/linux_mount_space.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "backend/linux/linux_mount_table.hpp"
#include "backend/util/system_error.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;

constexpr const char* cannot_isolate = "无法建立私有挂载空间: ";

// Whether `path` is `point` or lies below it, compared by whole components.
bool lies_on(const std::string& path, const std::string& point) {
    if (point == "/") return true;
    return path == point || (path.starts_with(point) && path[point.size()] == '/');
}

// Whether keeping a copy of `mount` could keep something of somebody else's busy: a file
// system on a device, or a FUSE file system.
bool holds_a_device(const Mount& mount) {
    if (mount.type.starts_with("fuse")) return true;
    if (major(mount.device) != 0) return true;
    struct stat st {};
    return mount.source.starts_with("/dev/") && ::stat(mount.source.c_str(), &st) == 0 &&
           S_ISBLK(st.st_mode);
}

void detach_unneeded(const std::vector<fs::path>& keep) {
    std::vector<std::string> needed;
    for (const auto& path : keep) needed.push_back(path.lexically_normal().string());
    // Deepest first: a detached mount takes everything below it along.
    for (const auto& mount : deepest_first(parse_mount_table(read_mount_table()))) {
        if (mount.point == "/" || !holds_a_device(mount)) continue;
        if (std::ranges::any_of(
                needed, [&](const std::string& path) { return lies_on(path, mount.point); }))
            continue;
        // A copy gone already with the one above it answers EINVAL: nothing to do.
        (void)::umount2(mount.point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
}

// `folder`, made when missing: a folder of root's that nobody else may enter. Anything else in
// its place (a link, another owner, wider rights) is refused rather than repaired.
Outcome own_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(cannot_isolate + last_system_error());
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(cannot_isolate + last_system_error());
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700)
        return fail(cannot_isolate + folder.string() + ": " + system_error_text(EPERM));
    return {};
}

}  // namespace

Outcome enter_private_mounts(const std::vector<fs::path>& keep, const fs::path& folder) {
    if (::unshare(CLONE_NEWNS) != 0) return fail(cannot_isolate + last_system_error());
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(cannot_isolate + last_system_error());
    detach_unneeded(keep);
    if (auto made = own_folder(folder); !made) return made;
    if (::mount("vessik", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0700,uid=0,gid=0,size=1m") != 0)
        return fail(cannot_isolate + last_system_error());
    return {};
}

UniqueFd current_mount_namespace() {
    return UniqueFd(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
}

bool in_mount_namespace(const UniqueFd& system, const std::function<void()>& work) {
    struct stat wanted {
    }, here{};
    if (!system ||
        (::fstat(system.get(), &wanted) == 0 && ::stat("/proc/thread-self/ns/mnt", &here) == 0 &&
         wanted.st_ino == here.st_ino && wanted.st_dev == here.st_dev)) {
        work();
        return true;
    }
    bool joined = false;
    std::thread visitor([&] {
        if (::unshare(CLONE_FS) != 0 || ::setns(system.get(), CLONE_NEWNS) != 0) return;
        joined = true;
        work();
    });
    visitor.join();
    return joined;
}

}  // namespace vessik::backend::linux_os

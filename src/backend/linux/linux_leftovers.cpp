// A mount is taken for a killed job's leftover only when everything about it says so: its
// directory has our name, in our temporary directory, for a process that no longer exists; it
// is mounted from a loop device set up as ours (read-only, detaching itself) whose backing file
// is the very image this job opened. Another user's loop device or mount never fits all of that.
// The loop device is locked, as when it was set up, while its mount comes off.
#include "backend/linux/linux_leftovers.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "backend/linux/linux_device_lock.hpp"
#include "backend/linux/linux_loop.hpp"
#include "backend/linux/linux_mount_table.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/linux/linux_unmount.hpp"
#include "backend/platform/temporary_directory.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;

bool digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool process_gone(pid_t pid) {
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The loop device `mount` was mounted from, open and locked, when it is one of ours over the
// file (`device`, `inode`).
UniqueFd our_loop_over(const Mount& mount, dev_t device, ino_t inode) {
    if (major(mount.device) != LOOP_MAJOR || !mount.source.starts_with("/dev/loop")) return {};
    UniqueFd loop(::open(mount.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!loop || ::fstat(loop.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        st.st_rdev != mount.device)
        return {};
    loop_info64 info{};
    if (::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0) return {};
    constexpr unsigned ours = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
    if ((info.lo_flags & ours) != ours || info.lo_device != static_cast<std::uint64_t>(device) ||
        info.lo_inode != static_cast<std::uint64_t>(inode))
        return {};
    if (!lock_exclusive(loop.get(), lock_patience)) return {};
    return loop;
}

}  // namespace

std::optional<pid_t> image_directory_pid(std::string_view mount_point,
                                         const std::filesystem::path& temporary) {
    if (temporary.empty() || !temporary.is_absolute()) return std::nullopt;
    const fs::path point(mount_point);
    if (!point.is_absolute() ||
        point.parent_path().lexically_normal() != (temporary / "").lexically_normal().parent_path())
        return std::nullopt;
    std::string_view name = mount_point.substr(mount_point.rfind('/') + 1);
    constexpr std::string_view stem = "vessik-";
    if (!name.starts_with(stem)) return std::nullopt;
    name.remove_prefix(stem.size());
    const auto dash = name.find('-');
    if (dash == name.npos || !digits(name.substr(0, dash)) || !digits(name.substr(dash + 1)))
        return std::nullopt;
    const std::string number(name.substr(0, dash));
    const char* end = number.data() + number.size();
    pid_t pid = 0;
    if (std::from_chars(number.data(), end, pid).ptr != end || pid <= 0) return std::nullopt;
    return pid;
}

// In the system's namespace: a job in a namespace of its own leaves no mount behind when it is
// killed (its mounts go with the namespace, and its loop device, set to clear itself, with the
// last of them), so what is looked for here is a mount that a job without one left.
void LinuxPlatform::clear_leftovers(const ImageFile& image) const {
    (void)in_mount_namespace(system_mounts_, [&] { clear_leftovers_here(image); });
}

void LinuxPlatform::clear_leftovers_here(const ImageFile& image) const {
    const auto temporary = temporary_directory();
    for (const auto& mount : parse_mount_table(read_mount_table())) {
        const auto pid = image_directory_pid(mount.point, temporary);
        if (!pid || !process_gone(*pid)) continue;
        const UniqueFd loop = our_loop_over(mount, image.device(), image.inode());
        if (!loop) continue;
        if (!unmount_one(mount, {mount.device})) continue;
        detach_loop(loop.get());
        ::rmdir(mount.point.c_str());
    }
}

}  // namespace vessik::backend::linux_os

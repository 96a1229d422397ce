// Unmounting a stick whose mount point lies below a folder a user owns, in a mount namespace
// of the test's own: the user swaps that folder, after the mounts were listed, for a symbolic
// link or another folder leading to a second file system. That one must stay mounted; the
// stick's is unmounted or the unmount refused.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "backend/linux/linux_mount_table.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/linux/linux_unmount.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/system_error.hpp"
#include "support/files.hpp"
#include "support/loop_disk.hpp"
#include "support/mount_namespace.hpp"
#include "support/mounts.hpp"

namespace vessik::testing {
namespace {

using backend::linux_os::disk_tree_devices;
using backend::linux_os::LinuxPlatform;
using backend::linux_os::read_mount_table;
using backend::linux_os::unmount_mounts;

constexpr uid_t nobody = 65534;

// Runs `body` in a child process with a mount namespace of its own, so that nothing it mounts
// is seen by anyone else and all of it is gone when the child ends. Its answer: "" when all
// went as expected, else what went wrong.
std::string in_private_mount_namespace(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe: " + backend::last_system_error();
    const pid_t pid = ::fork();
    if (pid < 0) return "fork: " + backend::last_system_error();
    if (pid == 0) {
        ::close(fds[0]);
        std::string answer;
        if (const auto failed = enter_own_mount_namespace(); !failed.empty())
            answer = "own mount namespace: " + failed;
        else
            answer = body();
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (the child ended abnormally)";
    return answer;
}

// Runs `act` as the unprivileged user in a child process; true when it succeeded.
bool as_user(const std::function<bool()>& act) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::setgid(nobody) == 0 && ::setuid(nobody) == 0 && act() ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Swap {
    const char* label;
    // What the user puts at /mnt/user/p once the real folder is moved away.
    std::function<bool()> replace;
    std::string refusal;  // the stale listing's failure text

    friend void PrintTo(const Swap& swap, std::ostream* out) { *out << swap.label; }
};

class UnmountSwap : public LoopDiskTest, public ::testing::WithParamInterface<Swap> {};

TEST_P(UnmountSwap, OnlyTheSticksFileSystemComesOff) {
    const auto backing = env_.dir() / "stick.img";
    std::ofstream(backing).close();
    fs::resize_file(backing, 32 << 20);
    const auto device = attach(backing);
    if (device.empty()) return;
    (void)backend::run_tool("partx", {"-d", device});  // stale partitions of an earlier user
    run_ok("mkfs.ext4", {"-q", "-F", device});
    const backend::Disk disk{device, name_, 32 << 20, false};

    const auto answer = in_private_mount_namespace([&]() -> std::string {
        const auto sh = [](const std::string& script) {
            const auto run = backend::run_tool("sh", {"-ec", script});
            return run && run->succeeded() ? std::string() : script + ": " + (run ? run->err : "");
        };
        // /mnt is a tmpfs of this namespace: the user owns /mnt/user and everything below.
        if (auto e = sh("mount -t tmpfs -o size=1m tmpfs /mnt && mkdir -p /mnt/user/p/X "
                        "/mnt/other/X && chown -R 65534:65534 /mnt/user && mount " +
                        device + " /mnt/user/p/X && mount -t tmpfs -o size=1m other /mnt/other/X");
            !e.empty())
            return e;
        const auto listing = read_mount_table();
        if (!as_user([&] {
                return ::rename("/mnt/user/p", "/mnt/user/q") == 0 && GetParam().replace();
            }))
            return "the user could not swap the folder";

        std::string wrong;
        const auto devices = disk_tree_devices("/sys", disk.name);
        if (!devices) return devices.error();
        const auto stale = unmount_mounts(*devices, listing);
        if (stale)
            wrong += "the stale listing was followed; ";
        else if (stale.error() != GetParam().refusal)
            wrong += "refused with: " + stale.error() + "; ";
        if (!is_mount_point("/mnt/other/X")) wrong += "the other file system was unmounted; ";
        if (!is_mount_point("/mnt/user/q/X")) wrong += "the stick was unmounted anyway; ";

        // A fresh listing finds the stick where it now is.
        if (auto fresh = LinuxPlatform().unmount_disk(disk); !fresh)
            wrong += "fresh unmount failed: " + fresh.error() + "; ";
        if (is_mount_point("/mnt/user/q/X")) wrong += "the stick stayed mounted; ";
        if (!is_mount_point("/mnt/other/X")) wrong += "the other file system came off; ";
        return wrong;
    });
    EXPECT_EQ(answer, "");
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, UnmountSwap,
    ::testing::Values(Swap{"symbolic_link",
                           [] { return ::symlink("/mnt/other", "/mnt/user/p") == 0; },
                           "umount 失败: /mnt/user/p/X: Not a directory (os error 20)"},
                      Swap{"other_folder",
                           [] {
                               return ::mkdir("/mnt/user/p", 0755) == 0 &&
                                      ::mkdir("/mnt/user/p/X", 0755) == 0;
                           },
                           "umount 失败: /mnt/user/p/X: 挂载点已改变"}),
    [](const auto& info) { return std::string(info.param.label); });

// A mount's source is free text, which any user sets as they like in a namespace of their own:
// a mount numbered otherwise is never the stick's, whatever its source names. (btrfs numbers its
// file systems itself; it holds its disk exclusively, so such a stick is not offered at all.)
TEST_F(LoopDiskTest, MountNamedAfterTheStickButNumberedOtherwiseIsNotTheSticks) {
    const auto backing = env_.dir() / "stick.img";
    std::ofstream(backing).close();
    fs::resize_file(backing, 1 << 20);
    const auto device = attach(backing);
    if (device.empty()) return;
    const auto devices = disk_tree_devices("/sys", name_);
    ASSERT_TRUE(devices) << devices.error();
    const auto table = backend::linux_os::parse_mount_table(
        "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "200 28 0:99 / /media/u/B rw - btrfs " +
        device +
        " rw\n"
        "201 28 0:98 / /media/u/C rw - btrfs /dev/null rw\n");
    EXPECT_TRUE(backend::linux_os::mounts_on(table, *devices).empty());
}

}  // namespace
}  // namespace vessik::testing

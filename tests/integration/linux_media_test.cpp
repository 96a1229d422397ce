// The Linux media operations against real processes: stand-in tools on PATH for the argument
// vectors and failure texts, the real sysfs of this machine and real loop devices for the
// system and image disk check, and a real erase of a loop device by the real partitioning and
// formatting tools (only the mount stands in: this kernel cannot mount FAT).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "backend/linux/linux_loop.hpp"
#include "backend/linux/linux_media_partition.hpp"
#include "backend/linux/linux_media_sysfs.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/system_error.hpp"
#include "backend/write/image_file.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/tool_env.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ToolEnv;

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A stand-in that appends "name arg|arg|..." to the log (and its standard input, when asked)
// and then runs `tail`.
std::string logging_tool(const ToolEnv& env, const std::string& name, const std::string& tail,
                         bool log_input = false) {
    const auto log = (env.dir() / "log").string();
    std::string body = "#!/bin/sh\n(printf '" + name +
                       "'; for a in \"$@\"; do printf ' %s|' \"$a\"; "
                       "done; echo) >>" +
                       log + "\n";
    if (log_input) body += "cat >>" + log + "\n";
    return body + tail + "\n";
}

const LinuxPlatform platform;

// A loop device needs root and loop support; the opened image `name` in `env`'s directory.
std::optional<ImageFile> opened_image(const ToolEnv& env, const std::string& name,
                                      std::string& why) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) {
        why = "needs root and loop devices";
        return std::nullopt;
    }
    std::ofstream(env.dir() / name) << "the opened image";
    auto image = open_image((env.dir() / name).string());
    if (!image) why = image.error();
    return image ? std::optional<ImageFile>(std::move(*image)) : std::nullopt;
}

// The stand-in mount logs its arguments, the loop device's number replaced by N, the file that
// the loop device shows and whether another process could lock the device (udev's protocol),
// and keeps the device's name in "device".
std::string mount_logging_backing(const ToolEnv& env, const std::string& tail) {
    const auto log = (env.dir() / "log").string();
    return "#!/bin/sh\n(printf mount; for a in \"$@\"; do printf ' %s|' \"$a\"; done; echo) | "
           "sed 's|/dev/loop[0-9]*|/dev/loopN|' >>" +
           log + "\ncat /sys/block/${5#/dev/}/loop/backing_file >>" + log +
           "\nif flock -n -x \"$5\" true; then echo unlocked; else echo locked; fi >>" + log +
           "\necho ${5#/dev/} >" + (env.dir() / "device").string() + "\n" + tail + "\n";
}

// The file the loop device `name` is bound to, or "" when it is free.
std::string backing_file(const std::string& name) {
    std::string file = read_file("/sys/block/" + name + "/loop/backing_file");
    if (!file.empty() && file.back() == '\n') file.pop_back();
    return file;
}

// Whether the loop device `name` lets go of `file` (an automatically cleared device is
// detached by the kernel a moment after its last user closes it). Other tests attach loop
// devices at the same time and may take the freed number at once, so the device is asked
// which file it holds, not whether it holds one.
bool lets_go_of(const std::string& name, const fs::path& file) {
    for (int tries = 0; tries < 500; ++tries) {
        if (backing_file(name) != file.string()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether this process still has a descriptor open on the block device `name`. udev's lock
// belongs to such a descriptor, so none left means no lock of ours left; asking another process
// to take the lock instead would race other tests that take the freed number and lock it.
bool holds_open(const std::string& name) {
    struct stat node {};
    if (::stat(("/dev/" + name).c_str(), &node) != 0) return false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat opened {};
        if (::stat(entry.path().c_str(), &opened) == 0 && S_ISBLK(opened.st_mode) &&
            opened.st_rdev == node.st_rdev)
            return true;
    }
    return false;
}

TEST(LinuxAttachImage, MountsALoopDeviceOverTheOpenedFileNotThePath) {
    struct Case {
        const char* label;
        std::string tail;  // what the stand-in mount does after logging
        Outcome expected;
    };
    const Case cases[] = {
        {"mounted", "exit 0", {}},
        {"refused, stderr kept untrimmed and made valid UTF-8",
         "printf 'mount: wrong fs type\\377\\n' >&2; exit 32",
         fail("挂载 ISO 失败: mount: wrong fs type\uFFFD\n")},
        {"killed", "kill -9 $$", fail("挂载 ISO 失败: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ToolEnv env;
        std::string why;
        const auto image = opened_image(env, "Win 11.iso", why);
        if (!image) GTEST_SKIP() << why;
        // The name now leads to another file; the opened one lives on under another name.
        fs::rename(env.dir() / "Win 11.iso", env.dir() / "opened.iso");
        std::ofstream(env.dir() / "Win 11.iso") << "another file";
        env.script("mount", mount_logging_backing(env, c.tail));

        env.script("umount", logging_tool(env, "umount", "exit 0"));

        auto attached = platform.attach_image(*image, env.dir() / "Win 11.iso", "/tmp/vessik-1-2");
        EXPECT_EQ(attached ? Outcome{} : fail(attached.error()), c.expected);
        EXPECT_EQ(read_file(env.dir() / "log"),
                  "mount -o| ro,nosuid,nodev,noexec| -t| udf,iso9660| /dev/loopN| "
                  "/tmp/vessik-1-2|\n" +
                      (env.dir() / "opened.iso").string() + "\nlocked\n");
        const fs::path opened = env.dir() / "opened.iso";
        const auto device = read_file(env.dir() / "device");
        const std::string name = device.substr(0, device.find('\n'));
        if (!attached) {
            EXPECT_TRUE(lets_go_of(name, opened)) << "a failed mount leaves no loop device behind";
            continue;
        }
        EXPECT_EQ(backing_file(name), opened.string()) << "held while the attachment is kept";
        EXPECT_TRUE(holds_open(name)) << "the attachment keeps the locked device open";
        EXPECT_EQ(platform.detach_image("/tmp/vessik-1-2", attached->get()), Outcome{})
            << "nothing else holds the device";
        attached->reset();
        EXPECT_TRUE(lets_go_of(name, opened)) << "detached once the attachment is let go";
        EXPECT_FALSE(holds_open(name)) << "the lock goes with the attachment";
    }
}

TEST(LinuxAttachImage, MountThatCannotStart) {
    ToolEnv env;
    std::string why;
    const auto image = opened_image(env, "x.iso", why);
    if (!image) GTEST_SKIP() << why;
    ScopedEnv path("PATH", (env.dir() / "bin").string());
    EXPECT_EQ(platform.attach_image(*image, env.dir() / "x.iso", "/tmp/d"),
              fail("无法挂载 ISO: No such file or directory (os error 2)"));
    // Nothing to run, and nothing mounted there: nothing is left behind.
    EXPECT_EQ(platform.detach_image("/tmp/d", -1), Outcome{});
}

// Jobs that attach images at the same moment can be handed the same free loop device; the one
// that loses must not keep the winner's device open while it waits for the winner's lock, or
// the winner's detach finds a stranger on the device and the job fails. Several attachers in a
// loop, each detaching at once, meet often enough to show it.
TEST(LinuxAttachImage, ConcurrentAttachmentsEachDetachAtOnce) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control"))
        GTEST_SKIP() << "needs root and loop devices";
    testing::ScratchDir dir;
    constexpr int attachers = 6, rounds = 12;
    std::vector<std::string> failures(attachers);
    {
        std::vector<std::jthread> threads;
        threads.reserve(attachers);
        for (int t = 0; t < attachers; ++t)
            threads.emplace_back([&, t] {
                const auto file = dir.path() / ("image" + std::to_string(t));
                std::ofstream(file) << "an image";
                const UniqueFd image(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
                for (int round = 0; round < rounds && failures[t].empty(); ++round) {
                    auto attached = attach_loop(image.get(), file.string());
                    if (!attached) {
                        failures[t] = "attach: " + attached.error();
                        break;
                    }
                    const auto path = attached->path();
                    const UniqueFd device = std::move(*attached).take();
                    if (auto released = release_loop(device.get()); !released)
                        failures[t] = path + ": " + system_error_text(released.error());
                }
            });
    }
    for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

// A user that keeps the image's loop device open keeps it attached: the job says so rather than
// "done", and the device goes once that user and the job have both let go.
TEST(LinuxDetachImage, ALoopDeviceHeldByAnotherUserFailsTheDetach) {
    ToolEnv env;
    std::string why;
    const auto image = opened_image(env, "x.iso", why);
    if (!image) GTEST_SKIP() << why;
    env.script("mount", mount_logging_backing(env, "exit 0"));
    env.script("umount", "#!/bin/sh\nexit 0\n");
    auto attached = platform.attach_image(*image, env.dir() / "x.iso", "/tmp/vessik-1-2");
    ASSERT_TRUE(attached) << attached.error();
    const auto device = read_file(env.dir() / "device");
    const std::string name = device.substr(0, device.find('\n'));
    {
        const UniqueFd stranger(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(stranger);
        EXPECT_EQ(platform.detach_image("/tmp/vessik-1-2", attached->get()),
                  fail("无法释放 ISO 的循环设备: Device or resource busy (os error 16)"));
    }
    attached->reset();
    EXPECT_TRUE(lets_go_of(name, env.dir() / "x.iso"));
}

// umount's complaint alone fails nothing: it also complains of a directory the failed attach
// never mounted. What counts is whether something is still mounted there afterwards.
TEST(LinuxDetachImage, UmountFailureOverNothingMountedIsNoFailure) {
    ToolEnv env;
    env.script("umount", logging_tool(env, "umount", "echo busy >&2; exit 32"));
    EXPECT_EQ(platform.detach_image("/tmp/vessik-1-2", -1), Outcome{});
    EXPECT_EQ(read_file(env.dir() / "log"), "umount /tmp/vessik-1-2|\n");
}

// Stand-ins for every tool of the erase, each logging its call; `failing` fails instead. The
// disk is a file of the fixture's, and the stand-in partx makes its partition beside it: a file
// of 4 MiB that still holds the stick's old bytes ('X'), as a real partition would.
struct EraseEnv {
    explicit EraseEnv(const std::string& failing = "", const std::string& name = "sdb")
        : tmp("TMPDIR", env.dir().string()), disk(env.dir() / name) {
        std::ofstream(disk).close();
        fs::resize_file(disk, 8 << 20);
        for (const char* tool : {"wipefs", "sfdisk", "partx", "mkfs.fat", "mount", "umount"}) {
            std::string tail =
                tool == failing ? "echo '" + failing + " said no' >&2; exit 1" : "exit 0";
            if (std::string(tool) == "partx" && tool != failing)
                tail.insert(0, "head -c 4194304 /dev/zero | tr '\\0' X >'" + partition() + "'\n");
            env.script(tool, logging_tool(env, tool, tail, std::string(tool) == "sfdisk"));
        }
    }
    std::string log() const { return read_file(env.dir() / "log"); }
    std::string partition() const { return first_partition_path(disk.string()); }
    Disk target() const { return {disk.string(), disk.filename().string(), 8 << 20, false}; }
    // Directories left in the temporary directory besides the fixture's own.
    std::vector<fs::path> volume_dirs() const {
        std::vector<fs::path> dirs;
        for (const auto& e : fs::directory_iterator(env.dir()))
            if (e.path().filename().string().starts_with("vessik-volume-"))
                dirs.push_back(e.path());
        return dirs;
    }
    ToolEnv env;
    ScopedEnv tmp;
    fs::path disk;
};

TEST(LinuxEraseDisk, RunsTheToolsInOrderAndHandsOnAPrivateMountPoint) {
    EraseEnv e;
    auto mount_point = platform.erase_disk(e.target());
    ASSERT_TRUE(mount_point) << mount_point.error();
    EXPECT_EQ(mount_point->parent_path(), e.env.dir());
    EXPECT_TRUE(mount_point->filename().string().starts_with("vessik-volume-"));
    struct stat st {};
    ASSERT_EQ(::stat(mount_point->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // private: nobody else walks into the new volume
    const std::string disk = e.disk.string(), partition = e.partition();
    // The tools are told not to lock the disk: the pipeline holds its lock, and a tool that
    // waited for it would wait for ever.
    EXPECT_EQ(e.log(), "wipefs --lock=no| -a| " + disk +
                           "|\n"
                           "sfdisk --quiet| --no-tell-kernel| --lock=no| " +
                           disk +
                           "|\n"
                           "label: gpt\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
                           "partx -u| " +
                           disk + "|\nmkfs.fat -F| 32| -n| WINSETUP| " + partition +
                           "|\nmount -t| vfat| -o| nosuid,nodev,noexec| " + partition + "| " +
                           mount_point->string() + "|\n");
    // Whatever the stick held where the new partition starts and ends is gone before mkfs.fat
    // runs; the rest is left to it.
    const auto bytes = read_file(partition);
    ASSERT_EQ(bytes.size(), 4u << 20);
    EXPECT_EQ(bytes.substr(0, 1 << 20), std::string(1 << 20, '\0'));
    EXPECT_EQ(bytes.substr(1 << 20, 2 << 20), std::string(2 << 20, 'X'));
    EXPECT_EQ(bytes.substr(3 << 20), std::string(1 << 20, '\0'));

    EXPECT_EQ(platform.release_volume(*mount_point), Outcome{});
    EXPECT_FALSE(fs::exists(*mount_point));
    EXPECT_TRUE(e.log().ends_with("umount " + mount_point->string() + "|\n"));
}

TEST(LinuxEraseDisk, FailuresCarryTheToolsTextAndStopThere) {
    const std::vector<std::string> order{"wipefs", "sfdisk", "partx", "mkfs.fat", "mount"};
    for (std::size_t failing = 0; failing < order.size(); ++failing) {
        SCOPED_TRACE(order[failing]);
        EraseEnv e(order[failing], "nvme0n1");
        EXPECT_EQ(platform.erase_disk(e.target()),
                  fail(order[failing] + " 失败: " + order[failing] + " said no\n"));
        const std::string log = "\n" + e.log();
        for (std::size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(log.find("\n" + order[i] + " ") != std::string::npos, i <= failing)
                << order[i] << " in\n"
                << log;
        EXPECT_TRUE(e.volume_dirs().empty());
    }
}

// A partition that cannot be cleared (gone, or held by a mount) is never formatted.
TEST(LinuxEraseDisk, PartitionThatCannotBeClearedIsNotFormatted) {
    EraseEnv e;
    e.env.script("partx", logging_tool(e.env, "partx", "exit 0"));  // no partition appears
    EXPECT_EQ(platform.erase_disk(e.target()),
              fail("无法清除旧文件系统标记: No such file or directory (os error 2)"));
    EXPECT_EQ(e.log().find("mkfs.fat"), std::string::npos) << e.log();
    EXPECT_TRUE(e.volume_dirs().empty());
}

TEST(LinuxReleaseVolume, UnmountFailureKeepsTheDirectoryAndSaysWhy) {
    EraseEnv e("umount");
    const auto dir = e.env.dir() / "vessik-volume-test";
    fs::create_directory(dir);
    EXPECT_EQ(platform.release_volume(dir), fail("umount 失败: umount said no\n"));
    EXPECT_TRUE(fs::exists(dir));
}

TEST(CommandInput, ReachesTheToolAndTooMuchIsRefused) {
    ToolEnv env;
    env.script("probe", "#!/bin/sh\ncat; echo end\n");
    EXPECT_EQ(command("probe", {}, "label: gpt\n"), "label: gpt\nend\n");
    EXPECT_EQ(command("probe", {}, std::string(1 << 20, 'x')),
              fail("无法运行 probe: Message too long (os error 90)"));
}

// ---- real devices ----

bool root() {
    return ::geteuid() == 0;
}

// A clean loop device over a sparse file with ext4 mounts of its own, all undone at the end.
class LoopDisk {
  public:
    explicit LoopDisk(std::uint64_t bytes) {
        testing::sparse_file(scratch_ / "disk.img", bytes);
        loop_ = testing::LoopDevice::attach(scratch_ / "disk.img", why_);
    }
    ~LoopDisk() {
        for (const auto& m : mounts_) (void)command("umount", {m.string()});
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool ok() const { return loop_.has_value(); }
    const std::string& why() const { return why_; }
    const testing::LoopDevice& device() const { return attached(); }
    const std::string& path() const { return attached().path(); }
    std::string name() const { return attached().name(); }
    const fs::path& dir() const { return scratch_.path(); }
    // Mounts `device` (ext4 made on it first) under dir()/mnt; false when this kernel cannot.
    bool mount_ext4(const std::string& device) {
        if (!command("mkfs.ext4", {"-q", "-F", device})) return false;
        const auto mnt = dir() / "mnt";
        fs::create_directories(mnt);
        if (!command("mount", {device, mnt.string()})) return false;
        mounts_.push_back(mnt);
        return true;
    }

  private:
    const testing::LoopDevice& attached() const {
        if (!loop_) throw std::logic_error("no loop device: " + why_);  // callers check ok()
        return *loop_;
    }

    testing::ScratchDir scratch_;
    std::string why_;
    std::optional<testing::LoopDevice> loop_;
    std::vector<fs::path> mounts_;
};

TEST(LinuxSystemDisk, RealSysfsFindsTheRootDiskAndRefusesIt) {
    auto disks = disks_holding("/");
    ASSERT_TRUE(disks) << disks.error();
    if (disks->empty()) GTEST_SKIP() << "the root file system lies on no block device here";
    for (const auto& name : *disks)
        EXPECT_TRUE(platform.is_whole_disk_path("/dev/" + name)) << name;
    const Disk system{"/dev/" + disks->front(), disks->front(), 1, false};
    EXPECT_EQ(platform.check_not_system_or_image(system, "/proc/self/exe"),
              fail("目标磁盘包含系统或镜像文件。"));
    // An image on no disk at all (tmpfs or the like) passes when "/" is elsewhere.
    EXPECT_EQ(platform.check_not_system_or_image({"/dev/sdzz", "sdzz", 1, false}, "/dev/null"),
              Outcome{});
}

TEST(LinuxSystemDisk, ImageOnALoopDeviceAndOnItsPartition) {
    if (!root()) GTEST_SKIP() << "needs root for loop devices";
    for (const bool partitioned : {false, true}) {
        SCOPED_TRACE(partitioned ? "ext4 on loopNp1" : "ext4 on the whole loop device");
        LoopDisk loop(64 << 20);
        if (!loop.ok()) GTEST_SKIP() << loop.why();
        std::string device = loop.path();
        if (partitioned) {
            ASSERT_TRUE(command("sfdisk", {"--quiet", "--no-tell-kernel", loop.path()},
                                "label: gpt\ntype=linux\n"));
            ASSERT_EQ(loop.device().add_partitions(), Outcome{});
            device = loop.path() + "p1";
        }
        if (!loop.mount_ext4(device))
            GTEST_SKIP() << "this kernel cannot mount ext4 on a loop device";
        const auto image = loop.dir() / "mnt" / "Win.iso";
        std::ofstream(image) << "iso";

        auto disks = disks_holding(image);
        ASSERT_TRUE(disks) << disks.error();
        EXPECT_EQ(disks->front(), loop.name());
        // The loop device rests on the disk that holds its backing file.
        auto backing = disks_holding(loop.dir() / "disk.img");
        ASSERT_TRUE(backing);
        for (const auto& name : *backing) EXPECT_NE(std::ranges::find(*disks, name), disks->end());

        const Disk target{loop.path(), loop.name(), 64 << 20, false};
        EXPECT_EQ(platform.check_not_system_or_image(target, image),
                  fail("目标磁盘包含系统或镜像文件。"));
        EXPECT_EQ(platform.check_not_system_or_image({"/dev/sdzz", "sdzz", 1, false}, image),
                  Outcome{});
        EXPECT_TRUE(platform.is_whole_disk_path(loop.path()));
        if (partitioned) {
            EXPECT_FALSE(platform.is_whole_disk_path(device));
        }
    }
}

// Swap that lsblk does not show under the disk (a swap file) still makes the disk the
// system's; the table is given, so nothing is really swapped on.
TEST(LinuxSystemDisk, DisksBeneathTheRootAndEverySwapArea) {
    if (!root()) GTEST_SKIP() << "needs root for loop devices";
    LoopDisk loop(64 << 20);
    if (!loop.ok()) GTEST_SKIP() << loop.why();
    if (!loop.mount_ext4(loop.path()))
        GTEST_SKIP() << "this kernel cannot mount ext4 on a loop device";
    const auto swap_file = loop.dir() / "mnt" / "swap file";
    std::ofstream(swap_file) << "swap";
    const auto swaps = loop.dir() / "swaps";
    const auto table = [&](const std::string& rows) {
        std::ofstream(swaps) << "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" << rows;
    };
    const auto system = disks_holding("/");
    ASSERT_TRUE(system) << system.error();
    const auto holds = [](const Result<std::vector<std::string>>& names, const std::string& name) {
        return names && std::ranges::find(*names, name) != names->end();
    };

    table("");
    auto names = system_disks("/", swaps);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, *system);
    EXPECT_FALSE(holds(names, loop.name()));

    // /proc/swaps writes a blank in a name as \040.
    const std::string escaped = (loop.dir() / "mnt").string() + "/swap\\040file";
    table(escaped + "\tfile\t\t4\t\t0\t\t-2\n");
    EXPECT_TRUE(holds(system_disks("/", swaps), loop.name()));
    table(loop.path() + "\tpartition\t4\t\t0\t\t-2\n");
    EXPECT_TRUE(holds(system_disks("/", swaps), loop.name()));
    // A root on the stick keeps it out as well.
    EXPECT_TRUE(holds(system_disks(loop.dir() / "mnt", loop.dir() / "no-swap-table"), loop.name()));

    table("/nonexistent/vessik-swap\tfile\t\t4\t\t0\t\t-2\n");
    EXPECT_EQ(system_disks("/", swaps), fail("无法确定系统或镜像所在磁盘"));
}

TEST(LinuxSystemDisk, PathChecks) {
    EXPECT_EQ(platform.check_not_system_or_image({"/dev/sdzz", "sdzz", 1, false},
                                                 "/tmp/no-such-vessik-image.iso"),
              fail("No such file or directory (os error 2)"));
    EXPECT_EQ(platform.check_not_system_or_image({"/dev/sdzz", "sdzz", 1, false}, "/tmp/\xff.iso"),
              fail("路径不是 UTF-8"));
    for (const char* path : {"/dev/", "/dev/.", "/dev/..", "/dev/../dev/null", "dev/null",
                             "/dev/null", "/sys/block/loop0", "/dev/loop0/"})
        EXPECT_FALSE(platform.is_whole_disk_path(path)) << path;
}

TEST(LinuxEraseDisk, RealToolsOnALoopDevice) {
    if (!root()) GTEST_SKIP() << "needs root for loop devices";
    LoopDisk loop(300 << 20);
    if (!loop.ok()) GTEST_SKIP() << loop.why();
    // Old contents the erase must replace: a file system signature on the whole device, and an
    // old volume where the new partition starts (1 MiB in), which wiping the whole device leaves
    // alone: whoever probed the new partition before mkfs.fat would take it for that volume.
    ASSERT_TRUE(command("mkfs.ext4", {"-q", "-F", loop.path()}));
    ASSERT_TRUE(command("mkfs.ext4", {"-q", "-F", "-E", "offset=1048576", loop.path(), "32M"}));
    ToolEnv env;  // only mount stands in: this kernel has no FAT
    ScopedEnv tmp("TMPDIR", env.dir().string());
    env.script("mount", logging_tool(env, "mount", "exit 0"));
    env.script("umount", logging_tool(env, "umount", "exit 0"));
    // mkfs.fat first says what a prober finds on the partition it is given.
    env.script("mkfs.fat",
               "#!/bin/sh\nfor last; do :; done\n"
               "blkid -p -o value -s TYPE \"$last\" >" +
                   (env.dir() / "found").string() + "\nexec /usr/sbin/mkfs.fat \"$@\"\n");

    auto mount_point = platform.erase_disk({loop.path(), loop.name(), 300 << 20, false});
    ASSERT_TRUE(mount_point) << mount_point.error();
    EXPECT_EQ(read_file(env.dir() / "found"), "") << "the old volume was still there";
    const auto table = nlohmann::json::parse(*command("sfdisk", {"-J", loop.path()}));
    const auto& parts = table["partitiontable"]["partitions"];
    EXPECT_EQ(table["partitiontable"]["label"], "gpt");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]["type"], "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(parts[0]["node"], loop.path() + "p1");
    EXPECT_TRUE(command("fsck.fat", {"-n", loop.path() + "p1"}));
    const auto probe = command("blkid", {"-o", "export", loop.path() + "p1"});
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_NE(probe->find("LABEL=WINSETUP"), std::string::npos) << *probe;
    EXPECT_NE(probe->find("TYPE=vfat"), std::string::npos) << *probe;
    EXPECT_EQ(command("wipefs", {loop.path()})->find("ext4"), std::string::npos);
    EXPECT_EQ(platform.release_volume(*mount_point), Outcome{});
}

}  // namespace
}  // namespace vessik::backend::linux_os

// A job's mounts in a mount namespace of its own, against real processes and mounts: another
// user neither sees them in its mount table nor enters their folder; a process that does get in
// (root, through the job's /proc/<pid>/root) and stays inside makes the detach fail with a text
// instead of a "done" over a mount left behind; the namespace holds no copy of anybody's
// device-backed mount, so unmounting one elsewhere lets its device go at once; the system's
// own table stays in reach from inside; and a job that unmounts a stick the desktop mounted
// takes it off in the system and in its own namespace, so that the erase finds the disk free. A
// tmpfs stands in for the image (this kernel mounts no ISO 9660 or UDF). Needs root, mount
// namespaces and loop devices; skips with the reason otherwise.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "backend/linux/linux_mount_space.hpp"
#include "backend/linux/linux_mount_table.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/tools/process.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/loop_disk.hpp"
#include "support/mounts.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {
namespace {

using backend::UniqueFd;

// The disk at `path` opened exclusively, as wipefs and the writer open it. Other tests that
// enter a namespace of their own at the same moment hold a private copy of every mount, ours
// included, for the instant before they drop it: a busy disk is asked again for a short while.
UniqueFd open_exclusively(const std::string& path, int flags) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        UniqueFd fd(::open(path.c_str(), flags | O_EXCL | O_CLOEXEC));
        if (fd || errno != EBUSY || std::chrono::steady_clock::now() >= deadline) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace linux_os = backend::linux_os;

// A child process that talks with the test in lines: it sends what it found, and waits for a
// line of the test's before each further step.
class Child {
  public:
    explicit Child(const std::function<void(Child&)>& body) {
        int up[2], down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            out_ = UniqueFd(up[1]);
            in_ = UniqueFd(down[0]);
            body(*this);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        in_ = UniqueFd(up[0]);
        out_ = UniqueFd(down[1]);
    }
    ~Child() {
        out_.reset();  // a child waiting for a line ends
        if (pid_ > 0) (void)backend::wait_for(pid_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& line) const {
        (void)!::write(out_.get(), (line + "\n").data(), line.size() + 1);
    }
    // The next line; empty once the other side is gone.
    std::string receive() {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::read(in_.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    UniqueFd in_, out_;
    std::string buffer_;
};

bool lists(const std::string& table, const fs::path& point) {
    const auto mounts = linux_os::parse_mount_table(table);
    return std::ranges::any_of(mounts, [&](const auto& m) { return m.point == point.string(); });
}

// What another user meets at `dir`: whether its mount table lists it, and the errors of a
// chdir into it and of reading `file` there ("0" for success).
std::string as_other_user(uid_t uid, gid_t gid, const fs::path& dir, const fs::path& file) {
    Child other([&](Child& self) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            self.send("cannot become the other user");
            return;
        }
        const bool listed = lists(read_file("/proc/self/mountinfo"), dir);
        const int cd = ::chdir(dir.c_str()) == 0 ? 0 : errno;
        const int opened = UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) ? 0 : errno;
        self.send(std::string(listed ? "listed" : "unlisted") + " " + std::strerror(cd) + " / " +
                  std::strerror(opened));
    });
    return other.receive();
}

TEST(PrivateMounts, OthersNeitherSeeNorEnterAndAPinnedImageFailsTheJob) {
    VESSIK_NEED_ROOT("for a mount namespace");
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user `nobody` on this system";
    const ScratchDir work;
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::others_exec);
    const fs::path folder = work / "private";
    const fs::path dir = folder / "vessik-1-2";

    Child job([&](Child& self) {
        const linux_os::LinuxPlatform platform;
        if (auto entered = linux_os::enter_private_mounts({"/"}, folder); !entered) {
            self.send("skip " + entered.error());
            return;
        }
        ::mkdir(dir.c_str(), 0755);
        if (::mount("image", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            self.send("skip tmpfs: " + std::string(std::strerror(errno)));
            return;
        }
        write_file(dir / "secret", "the admin's image");
        ::chmod((dir / "secret").c_str(), 0644);
        self.send("mounted");
        while (self.receive() == "detach") {
            const auto detached = platform.detach_image(dir, -1);
            std::string text = detached ? "done" : detached.error();
            std::ranges::replace(text, '\n', ' ');  // umount's own text ends in a newline
            self.send(text);
        }
    });
    const auto ready = job.receive();
    if (ready.starts_with("skip ")) GTEST_SKIP() << ready.substr(5);
    ASSERT_EQ(ready, "mounted");

    EXPECT_FALSE(is_mount_point(dir)) << "the system's table shows the job's mount";
    EXPECT_EQ(as_other_user(nobody->pw_uid, nobody->pw_gid, dir, dir / "secret"),
              "unlisted Permission denied / Permission denied");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);

    {
        // A process of ours enters the job's namespace and stays inside the image's mount.
        const auto inside = "/proc/" + std::to_string(job.pid()) + "/root" + dir.string();
        Child pinner([&](Child& self) {
            self.send(::chdir(inside.c_str()) == 0 ? "inside" : std::strerror(errno));
            (void)self.receive();  // stays until the test lets go
        });
        ASSERT_EQ(pinner.receive(), "inside");
        job.send("detach");
        const auto text = job.receive();
        EXPECT_TRUE(text.starts_with("无法卸载 ISO: ")) << text;
        EXPECT_NE(text.find("busy"), std::string::npos) << text;
    }
    job.send("detach");
    EXPECT_EQ(job.receive(), "done") << "once nothing holds it";
}

// Unmounting a volume in the system lets its device go at once although a job's namespace
// was made while it was mounted; a path the job needs keeps its mount; and the system's table,
// which the job's inventory and unmounts read, is reached from inside.
TEST(PrivateMounts, NoCopyOfAnybodysVolumeStaysAndTheSystemStaysInReach) {
    VESSIK_NEED_ROOT("for loop devices and a mount namespace");
    const ScratchDir work;
    std::string why;
    std::vector<LoopDevice> loops;
    for (const char* name : {"a", "b"}) {
        sparse_file(work / (std::string(name) + ".img"), 16 << 20);
        auto loop = LoopDevice::attach(work / (std::string(name) + ".img"), why);
        if (!loop) GTEST_SKIP() << why;
        run_ok("mkfs.ext4", {"-q", "-F", loop->path()});
        fs::create_directories(work / name);
        ASSERT_EQ(::mount(loop->path().c_str(), (work / name).c_str(), "ext4", 0, nullptr), 0);
        loops.push_back(std::move(*loop));
    }
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } keep_b{work / "b"}, keep_a{work / "a"};
    const fs::path needed = work / "b" / "image.iso";

    Child job([&](Child& self) {
        const auto system = linux_os::current_mount_namespace();
        if (auto entered = linux_os::enter_private_mounts({needed}, work / "private"); !entered) {
            self.send("skip " + entered.error());
            return;
        }
        const auto own = linux_os::read_mount_table();
        std::string reached;
        const bool joined =
            linux_os::in_mount_namespace(system, [&] { reached = linux_os::read_mount_table(); });
        self.send(std::string(lists(own, work / "a") ? "a" : "-") +
                  (lists(own, work / "b") ? "b" : "-") + (joined ? " joined " : " apart ") +
                  (lists(reached, work / "a") ? "a" : "-"));
        (void)self.receive();
    });
    const auto seen = job.receive();
    if (seen.starts_with("skip ")) GTEST_SKIP() << seen.substr(5);
    EXPECT_EQ(seen, "-b joined a") << "own table, then the system's";

    ASSERT_EQ(::umount2((work / "a").c_str(), 0), 0);
    const UniqueFd free_now = open_exclusively(loops[0].path(), O_RDONLY);
    EXPECT_TRUE(free_now) << "the job's namespace still holds the volume: " << std::strerror(errno);
}

// A stick the desktop mounted before the job moved into its own namespace, unmounted by the job
// from there: its volume comes off in the system's namespace and any copy in the job's, so that
// the disk opens exclusively afterwards, as wipefs and the writer open it. A copy the job keeps
// (a path it needs lies on the volume) comes off as well; one that something inside the job's
// namespace holds fails the unmount with its text, before the desktop's volume is touched.
struct KeptCopy {
    const char* label;
    bool keep_a_path_on_the_volume;
    bool stay_inside_the_copy;
    // The job's report: the unmount's text, then the exclusive open's; @ stands for the volume.
    std::string expected;

    friend void PrintTo(const KeptCopy& c, std::ostream* out) { *out << c.label; }
};

class PrivateMountsStick : public LoopDiskTest, public ::testing::WithParamInterface<KeptCopy> {};

TEST_P(PrivateMountsStick, TheDesktopsVolumeAndEveryCopyComeOffBeforeTheErase) {
    const auto device = partitioned_disk(64 << 20, 1, 32);
    if (device.empty()) return;
    // Named after the test's own stick: the cases run at once, and a volume of another case
    // mounted over the same folder would be the one a kept path lies on.
    const fs::path volume = media() / ("STICK_" + name_);
    mount_ext4(partition(1), volume);
    write_file(volume / "setup.exe", "the stick's old files");
    const backend::Disk disk{device, name_, 64 << 20, true};
    const ScratchDir work;

    Child job([&](Child& self) {
        const linux_os::LinuxPlatform platform;
        std::vector<fs::path> keep{work / "image.iso"};
        if (GetParam().keep_a_path_on_the_volume) keep.push_back(volume / "setup.exe");
        if (auto entered = linux_os::enter_private_mounts(keep, work / "private"); !entered) {
            self.send("skip " + entered.error());
            return;
        }
        if (GetParam().stay_inside_the_copy && ::chdir(volume.c_str()) != 0) {
            self.send("skip chdir: " + std::string(std::strerror(errno)));
            return;
        }
        const auto unmounted = platform.unmount_disk(disk);
        const UniqueFd exclusive = open_exclusively(device, O_RDWR);
        const int why = errno;
        self.send((unmounted ? std::string("unmounted") : unmounted.error()) + " / " +
                  (exclusive ? std::string("exclusive") : std::strerror(why)));
    });
    const auto report = job.receive();
    if (report.starts_with("skip ")) GTEST_SKIP() << report.substr(5);
    std::string expected = GetParam().expected;
    if (const auto at = expected.find('@'); at != std::string::npos)
        expected.replace(at, 1, volume.string());
    EXPECT_EQ(report, expected);
    // Only a copy in the job's namespace that stays busy leaves the desktop its volume.
    EXPECT_EQ(is_mount_point(volume), GetParam().stay_inside_the_copy);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, PrivateMountsStick,
    ::testing::Values(KeptCopy{"detached_at_entry", false, false, "unmounted / exclusive"},
                      KeptCopy{"kept_for_a_path", true, false, "unmounted / exclusive"},
                      KeptCopy{"kept_and_held_inside", true, true,
                               "umount 失败: @: Device or resource busy (os error 16) / "
                               "Device or resource busy"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vessik::testing

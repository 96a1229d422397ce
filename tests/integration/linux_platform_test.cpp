// The Linux platform writing real loop devices through the shared writer: mounted partitions
// come off first, the disk stays locked against udev until the flush is done, a disk mounted
// again before the open is refused untouched, and a write-back error in the middle of the image
// stops the copy where the pacing sees it. Which sticks the inventory offers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include "backend/linux/linux_device_lock.hpp"
#include "backend/linux/linux_platform.hpp"
#include "backend/tools/process.hpp"
#include "backend/write/image_writer.hpp"
#include "support/eio_mount.hpp"
#include "support/files.hpp"
#include "support/loop_disk.hpp"
#include "support/mount_namespace.hpp"
#include "support/mounts.hpp"

namespace vessik::testing {
namespace {

using backend::Disk;
using backend::Event;
using backend::linux_os::LinuxPlatform;

struct WriteRun {
    Outcome outcome;
    std::vector<Event> events;
};

// Runs write_image in mode raw on the disk the inventory lists under `device`, collecting the
// events it sends.
WriteRun write_raw(const backend::Platform& platform, const fs::path& image,
                   const std::string& device) {
    const auto disks = platform.disks();
    if (!disks) return {fail(disks.error()), {}};
    Disk target;
    for (const auto& d : *disks)
        if (d.path == device) target = d;
    if (target.path.empty()) return {fail(device + " is not listed"), {}};
    auto [sender, receiver] = backend::make_event_channel();
    WriteRun run{backend::write_image(platform, image.string(), target, backend::Mode::raw,
                                      std::move(sender), {}),
                 {}};
    while (auto event = receiver.receive()) run.events.push_back(std::move(*event));
    return run;
}

TEST_F(LoopDiskTest, UnmountsNestedPartitionsThenWritesTheWholeDisk) {
    const auto device = partitioned_disk(64 << 20, 2, 16);
    if (device.empty()) return;
    const auto outer = media() / "outer";
    mount_ext4(partition(1), outer);
    mount_ext4(partition(2), outer / "inner");  // must come off before its parent
    const std::string image_bytes = random_bytes((20 << 20) + 123);
    const auto image = env_.dir() / "image.img";
    std::ofstream(image, std::ios::binary) << image_bytes;

    const LinuxPlatform platform;
    const auto run = write_raw(platform, image, device);

    ASSERT_TRUE(run.outcome) << run.outcome.error();
    EXPECT_FALSE(is_mount_point(outer / "inner"));
    EXPECT_FALSE(is_mount_point(outer));
    EXPECT_EQ(read_prefix(device, image_bytes.size() + 1), image_bytes + '\0');
    // Progress rises to exactly 1, then the one flush status; the pacing changes only timing.
    float last = 0;
    std::size_t i = 0;
    for (; i < run.events.size() && std::holds_alternative<backend::Progress>(run.events[i]); ++i) {
        const float f = std::get<backend::Progress>(run.events[i]).fraction;
        EXPECT_GT(f, last);
        last = f;
    }
    EXPECT_EQ(i, 21u);
    EXPECT_EQ(last, 1.0f);
    ASSERT_EQ(run.events.size(), i + 1);
    EXPECT_EQ(std::get<backend::Status>(run.events[i]).text,
              "镜像已写入，正在刷新 U 盘，请勿拔出……");
}

// A real stick is listed by maker and model ("SanDisk Ultra (sdb)"); what needs the kernel's
// name of the disk takes it from the node, never from that label. A loop device has no maker,
// so the label is made up here, as a USB stick's would read.
TEST_F(LoopDiskTest, AStickNamedByMakerAndModelIsFoundByItsNode) {
    const auto device = partitioned_disk(64 << 20, 1, 16);
    if (device.empty()) return;
    mount_ext4(partition(1), media() / "stick");
    const LinuxPlatform platform;
    const Disk stick{device, "Maker Model (" + device.substr(5) + ")", 64 << 20, true};

    EXPECT_EQ(platform.mount_points(stick), std::vector{(media() / "stick").string()});
    // The disk is found and checked; a loop device has no switch to power it down.
    EXPECT_EQ(platform.power_off(stick), fail("无法让 U 盘断电: 这不是可以断电的磁盘"));
}

// The desktop mounts every stick it sees, and a restored stick is one the user wants back: its
// volumes come off first, under udev's lock, as before a write, and wipefs does not meet a
// busy partition.
TEST_F(LoopDiskTest, RestoreTakesTheDesktopsMountOffFirst) {
    const auto device = partitioned_disk(64 << 20, 1, 16);
    if (device.empty()) return;
    mount_ext4(partition(1), media() / "stick");
    const LinuxPlatform platform;

    const auto restored = platform.restore_disk({device, name_, 64 << 20, false}, "VESSIK");

    EXPECT_TRUE(restored) << restored.error();
    EXPECT_FALSE(is_mount_point(media() / "stick"));
    const auto signatures =
        backend::run_tool("wipefs", {"-n", "--noheadings", "-O", "TYPE", device});
    ASSERT_TRUE(signatures && signatures->succeeded());
    EXPECT_EQ(signatures->out, "dos\n");
}

// Whether the platform's inventory offers the disk at `device` now.
bool offered(const std::string& device) {
    const auto disks = LinuxPlatform().disks();
    EXPECT_TRUE(disks) << disks.error();
    return disks && std::ranges::any_of(*disks, [&](const Disk& d) { return d.path == device; });
}

// Where a stick is mounted decides whether it is offered: anywhere outside the removable-media
// places it may be serving the system.
TEST_F(LoopDiskTest, StickMountedOutsideRemovableMediaPlacesIsNotOffered) {
    const auto device = partitioned_disk(64 << 20, 2, 16);
    if (device.empty()) return;
    const auto listed = [&] { return offered(device); };
    EXPECT_TRUE(listed()) << "an unmounted stick is offered";
    mount_ext4(partition(1), media() / "stick");
    EXPECT_TRUE(listed()) << "a stick mounted under /media is offered";
    mount_ext4(partition(2), env_.dir() / "srv");
    EXPECT_FALSE(listed()) << "a second partition mounted outside /media keeps it out";
}

// A partition mounted in a mount namespace of another process, where our unmount does not
// reach, and a disk that another program holds exclusively, are in use: offering them would end
// in "busy" once the job starts. Each is offered again once let go.
TEST_F(LoopDiskTest, DiskInUseOutOfOurReachIsNotOffered) {
    const auto device = partitioned_disk(64 << 20, 1, 16);
    if (device.empty()) return;
    run_ok("mkfs.ext4", {"-q", "-F", partition(1)});
    const auto place = env_.dir() / "elsewhere";
    fs::create_directories(place);
    const auto listed = [&] { return offered(device); };
    ASSERT_TRUE(listed());

    // A child in a private mount namespace of its own mounts the partition and waits for us.
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const std::string partition_node = partition(1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        char answer = 'n';
        if (enter_own_mount_namespace().empty() &&
            ::mount(partition_node.c_str(), place.c_str(), "ext4", 0, nullptr) == 0)
            answer = 'y';
        (void)!::write(ready[1], &answer, 1);
        (void)!::read(done[0], &answer, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    const bool mounted_there = answer == 'y';
    const bool offered_while_mounted_there = listed();
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!mounted_there) GTEST_SKIP() << "this system gives no private mount namespace";
    EXPECT_FALSE(offered_while_mounted_there) << "mounted in another namespace";
    EXPECT_TRUE(listed()) << "the namespace is gone";

    {
        const backend::UniqueFd held(::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
        ASSERT_TRUE(held) << "cannot hold " << device;
        EXPECT_FALSE(listed()) << "held exclusively by another program";
    }
    EXPECT_TRUE(listed());
}

// Another process's job holds udev's lock on the disk and formats its partition, which claims
// the partition exclusively. Listing the disks meanwhile must neither offer the disk nor claim
// it for a moment (that would make the other job's format fail as busy). A lock of our own
// job's, in this process, leaves the disk offered.
TEST_F(LoopDiskTest, ADiskAnotherJobLocksIsNeitherOfferedNorClaimed) {
    const auto device = partitioned_disk(64 << 20, 1, 16);
    if (device.empty()) return;
    const auto listed = [&] { return offered(device); };
    ASSERT_TRUE(listed());

    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string partition_node = partition(1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        const int disk = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (disk < 0 || ::flock(disk, LOCK_EX) != 0) ::_exit(2);
        (void)!::write(ready[1], "y", 1);
        int refused = 0;
        char byte = 0;
        while (::read(done[0], &byte, 1) < 0) {  // until the parent closes its end
            const int claimed = ::open(partition_node.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
            if (claimed >= 0)
                ::close(claimed);
            else if (errno == EBUSY)
                ++refused;
        }
        ::_exit(refused == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    int offered = 0;
    for (int round = 0; round < 20; ++round) offered += listed() ? 1 : 0;
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(offered, 0) << "offered while another process's job holds it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the other job's exclusive open was refused as busy (status " << status << ")";

    const auto own = backend::linux_os::lock_whole_disk(device);
    ASSERT_TRUE(own) << own.error();
    EXPECT_TRUE(listed()) << "our own job's lock";
}

// The Linux platform for raw writing, with something happening right after the unmount and
// just before the flush.
class WatchedPlatform final : public backend::Platform {
  public:
    std::function<void()> after_unmount = [] {};
    std::function<void()> before_flush = [] {};

    Result<std::vector<Disk>> disks() const override { return real_.disks(); }
    Result<backend::UniqueFd> lock_disk(const Disk& disk) const override {
        return real_.lock_disk(disk);
    }
    Outcome unmount_disk(const Disk& disk) const override {
        auto done = real_.unmount_disk(disk);
        after_unmount();
        return done;
    }
    std::expected<backend::UniqueFd, int> open_for_writing(const Disk& disk) const override {
        return real_.open_for_writing(disk);
    }
    std::expected<std::size_t, int> block_size(int fd) const override {
        return real_.block_size(fd);
    }
    std::expected<void, int> wrote_chunk(int fd, std::uint64_t offset,
                                         std::size_t length) const override {
        return real_.wrote_chunk(fd, offset, length);
    }
    std::expected<void, int> flush(int fd) const override {
        before_flush();
        return real_.flush(fd);
    }
    std::expected<backend::UniqueFd, int> open_for_read_back(const std::string& path,
                                                             int written) const override {
        return real_.open_for_read_back(path, written);
    }
    // Installer media: not reached in mode raw.
    bool is_whole_disk_path(std::string_view) const override { return false; }
    Outcome check_not_system_or_image(const Disk&, const fs::path&) const override {
        return fail("raw only");
    }
    Result<backend::UniqueFd> attach_image(const backend::ImageFile&, const fs::path&,
                                           const fs::path&) const override {
        return fail("raw only");
    }
    Outcome detach_image(const fs::path&, int) const override { return {}; }
    Result<fs::path> erase_disk(const Disk&) const override { return fail("raw only"); }
    std::expected<void, int> settle_file(int) const override { return std::unexpected(EINVAL); }
    std::expected<void, int> settle_volume(int) const override { return std::unexpected(EINVAL); }

  private:
    LinuxPlatform real_;
};

// Whether another process could take udev's lock on `node` at once.
bool lockable(const std::string& node) {
    const auto run = backend::run_tool("flock", {"-n", "-x", node, "true"});
    return run && run->succeeded();
}

// udev's protocol: from the unmount to the end of the flush nobody else can lock the disk, so
// udev and the automounter leave the half-written stick alone; afterwards they may.
TEST_F(LoopDiskTest, RawWriteHoldsTheDisksLockUntilFlushed) {
    const auto device = partitioned_disk(64 << 20, 1, 16);
    if (device.empty()) return;
    mount_ext4(partition(1), media() / "stick");
    const auto image = env_.dir() / "image.img";
    std::ofstream(image, std::ios::binary) << random_bytes(3 << 20);

    WatchedPlatform platform;
    std::vector<std::string> seen;
    platform.after_unmount = [&] { seen.push_back(lockable(device) ? "unlocked" : "locked"); };
    platform.before_flush = platform.after_unmount;
    const auto run = write_raw(platform, image, device);

    ASSERT_EQ(run.outcome, Outcome{});
    EXPECT_EQ(seen, (std::vector<std::string>{"locked", "locked"}));
    EXPECT_TRUE(lockable(device)) << "the lock outlives the job";
}

TEST_F(LoopDiskTest, DiskMountedAgainBeforeTheOpenIsRefusedUntouched) {
    const auto device = partitioned_disk(64 << 20, 1, 16);
    if (device.empty()) return;
    const auto dir = media() / "stays";
    mount_ext4(partition(1), dir);
    // The partition table, before the partition (which mounting touches) begins at 1 MiB.
    const auto before = read_prefix(device, 1 << 20);
    const auto image = env_.dir() / "image.img";
    std::ofstream(image, std::ios::binary) << random_bytes(1 << 20);

    WatchedPlatform platform;
    platform.after_unmount = [&] { run_ok("mount", {partition(1), dir.string()}); };
    const auto run = write_raw(platform, image, device);

    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(
        run.outcome.error(),
        "无法打开目标磁盘: Device or resource busy (os error 16)。请检查管理员权限并卸载目标卷。");
    EXPECT_TRUE(is_mount_point(dir));
    EXPECT_TRUE(read_prefix(device, 1 << 20) == before) << "the disk was written";
}

TEST_F(LoopDiskTest, BusyVolumeStopsTheJobWithUmountsText) {
    const auto device = partitioned_disk(64 << 20, 1, 16);
    if (device.empty()) return;
    const auto dir = media() / "busy";
    mount_ext4(partition(1), dir);
    std::ofstream held(dir / "open-file");  // keeps the file system busy
    const auto before = read_prefix(device, 2 << 20);
    const auto image = env_.dir() / "image.img";
    std::ofstream(image, std::ios::binary) << random_bytes(1 << 20);

    const LinuxPlatform platform;
    const auto run = write_raw(platform, image, device);

    ASSERT_FALSE(run.outcome);
    EXPECT_TRUE(run.outcome.error().starts_with("umount 失败: ")) << run.outcome.error();
    EXPECT_NE(run.outcome.error().find(dir.string()), std::string::npos) << run.outcome.error();
    EXPECT_EQ(read_prefix(device, 2 << 20), before);
}

// A stick whose medium fails part-way through the image: the copy stops at the first
// write-back error that the pacing sees, long before the end of the image, and names the bytes
// the device had confirmed. `fails_at` is the first offset the device cannot write; the error
// is seen when the chunk there, or the next one, is paced, so the confirmed count is the start
// of the chunk before it or of that chunk. One Progress per chunk before the failing one.
void expect_stopped_at(const WriteRun& run, std::uint64_t fails_at, const std::string& error) {
    ASSERT_FALSE(run.outcome) << "a failed write-back was reported as success";
    const std::string prefix = "写入失败（已写入 ";
    const std::string& text = run.outcome.error();
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    const auto count_end = text.find(" 字节）: ");
    ASSERT_NE(count_end, std::string::npos) << text;
    const auto confirmed = std::stoull(text.substr(prefix.size(), count_end - prefix.size()));
    EXPECT_TRUE(confirmed == fails_at || confirmed == fails_at - (1 << 20)) << text;
    if (!error.empty()) {
        EXPECT_EQ(text.substr(count_end + std::string(" 字节）: ").size()), error);
    }
    std::size_t progress = 0;
    for (const auto& event : run.events) {
        ASSERT_TRUE(std::holds_alternative<backend::Progress>(event)) << "status after a failure";
        EXPECT_LT(std::get<backend::Progress>(event).fraction, 1.0f);
        ++progress;
    }
    EXPECT_EQ(progress, confirmed / (1 << 20) + 1);
}

class FailingStick : public LoopDiskTest {
  protected:
    std::optional<EioMount> medium_;  // unmounted after TearDown has detached the loop device
};

// The FUSE medium fails every write past 20 % of the image with EIO.
TEST_F(FailingStick, MediumThatFailsAtOneFifthStopsTheCopyThere) {
    std::string why;
    medium_.emplace(env_.dir(), 32 << 20, 4 << 20, why);
    if (!*medium_) GTEST_SKIP() << why;
    const auto device = attach(medium_->file());
    if (device.empty()) return;
    const auto image = env_.dir() / "image.img";
    std::ofstream(image, std::ios::binary) << random_bytes(20 << 20);

    const LinuxPlatform platform;
    const auto run = write_raw(platform, image, device);

    expect_stopped_at(run, 4 << 20, "Input/output error (os error 5)");
}

// The device fails only the writes into a hole of its backing file on a full tmpfs, in the
// middle of the image; the chunks after it would succeed.
TEST_F(FailingStick, HoleThatCannotBeFilledStopsTheCopyThere) {
    const auto space = env_.dir() / "space";
    mount_tmpfs(space, 40);
    const auto backing = space / "disk.img";
    std::ofstream(backing, std::ios::binary) << random_bytes(32 << 20);
    run_ok("fallocate", {"--punch-hole", "--offset", "8MiB", "--length", "4MiB", backing.string()});
    {
        std::ofstream filler(space / "filler", std::ios::binary);
        const std::string block(1 << 20, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               fs::space(space).available > 0) {
        }
    }
    ASSERT_LT(fs::space(space).available, 1u << 20) << "tmpfs could not be filled";
    const auto device = attach(backing);
    if (device.empty()) return;
    const auto image = env_.dir() / "image.img";
    std::ofstream(image, std::ios::binary) << random_bytes(32 << 20);

    const LinuxPlatform platform;
    const auto run = write_raw(platform, image, device);

    expect_stopped_at(run, 8 << 20, "");
}

}  // namespace
}  // namespace vessik::testing

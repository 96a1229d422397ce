// The installer pipeline on the Linux platform, the target a real loop device shown as a USB
// stick, erased by the real partitioning tools; mkfs.fat and mount stand in. This kernel mounts
// neither ISO 9660 nor FAT, so the image is bind-mounted or is an ext4 image of ours mounted from
// the platform's own loop device, and the new volume is a small tmpfs, a directory, or ext4 on a
// medium that fails. What a failure after the erase leaves mounted and in the temporary directory;
// that the image mounted is the one opened; that lost writes are not reported as done.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "backend/linux/linux_platform.hpp"
#include "backend/tools/process.hpp"
#include "support/eio_mount.hpp"
#include "support/loop_device.hpp"
#include "support/loop_disk.hpp"
#include "support/mounts.hpp"
#include "windows_media/create.hpp"

namespace vessik::testing {
namespace {

void write_text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class LinuxCreate : public LoopDiskTest {
  protected:
    void TearDown() override {
        // Whatever the pipeline left mounted in the temporary directory must not outlive us.
        std::error_code ignored;
        if (!tmp_.empty())
            for (const auto& entry : fs::directory_iterator(tmp_, ignored))
                ::umount2(entry.path().c_str(), MNT_DETACH);
        ::unsetenv("TMPDIR");
        ::unsetenv("LOCK_BLOCK_DEVICE");
        LoopDiskTest::TearDown();
    }

    // A 1 GiB stick as the target, the temporary directory private to the test, mkfs.fat
    // standing in, and `mount` mounting the image (an ext4 image of ours, from the loop
    // device the platform set up) read-only and the volume with `volume_mount` (mount's
    // arguments before the mount point). False when the test is skipped.
    bool stick_with_volume(const std::string& volume_mount) {
        const auto backing = env_.dir() / "stick.img";
        std::ofstream(backing).close();
        fs::resize_file(backing, stick_size);
        if (attach(backing).empty()) return false;
        tmp_ = env_.dir() / "tmp";
        fs::create_directories(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        env_.script("mkfs.fat", "#!/bin/sh\nexit 0\n");
        // The image's mount is called with "-o ro,..." first, the volume's with "-t vfat".
        env_.script(
            "mount",
            "#!/bin/sh\nfor last; do :; done\n"
            "if [ \"$1\" = -o ]; then exec /usr/bin/mount -t ext4 -o ro \"$5\" \"$last\"; fi\n"
            "exec /usr/bin/mount " +
                volume_mount + " \"$last\"\n");
        return true;
    }

    // The stick erased for real, but given ext4 where FAT was asked for (this kernel has no
    // FAT): mkfs.fat first runs `probe` (a shell line; "$last" is the partition), and the
    // volume is mounted as ext4. False when the test is skipped.
    bool stick_formatted_as_ext4(const std::string& probe = "") {
        if (!stick_with_volume("-t ext4 -o nosuid,nodev,noexec \"$5\"")) return false;
        env_.script("mkfs.fat", "#!/bin/sh\nfor last; do :; done\n" + probe +
                                    "\nexec mkfs.ext4 -q -F -E nodiscard \"$last\"\n");
        return true;
    }

    // Whether another process could take udev's lock on `node` at once.
    static bool lockable(const std::string& node) {
        return backend::command("flock", {"-n", "-x", node, "true"}).has_value();
    }

    // The loop devices bound to `file`, by their backing file.
    static std::vector<std::string> loops_over(const fs::path& file) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/sys/block")) {
            std::ifstream backing(entry.path() / "loop" / "backing_file");
            std::string line;
            if (std::getline(backing, line) && line == file.string())
                found.push_back(entry.path().filename());
        }
        return found;
    }

    // What the temporary directory holds, each entry marked when something is mounted on it.
    std::vector<std::string> left_in_tmp() const {
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp_))
            left.push_back(entry.path().filename().string() +
                           (is_mount_point(entry.path()) ? " (mounted)" : ""));
        std::ranges::sort(left);
        return left;
    }

    // An ext4 file system of `mib` MiB in `file`, holding `tree` when one is given.
    static void ext4(const fs::path& file, int mib, const std::optional<fs::path>& tree) {
        std::vector<std::string> args{"-q",           "-F", "-O",
                                      "^has_journal", "-E", "nodiscard,lazy_itable_init=0"};
        if (tree) args.insert(args.end(), {"-d", tree->string()});
        if (fs::is_regular_file(file) || !fs::exists(file)) {
            std::ofstream(file, std::ios::app).close();
            fs::resize_file(file, std::uint64_t(mib) << 20);
        }
        args.push_back(file.string());
        run_ok("mkfs.ext4", args);
    }

    Outcome create(const backend::ImageFile& image) {
        const backend::linux_os::LinuxPlatform platform;
        auto [sender, receiver] = backend::make_event_channel();
        return windows_media::create(platform, image, {device_, name_, stick_size, false}, sender);
    }

    static constexpr std::uint64_t stick_size = 1ull << 30;
    fs::path tmp_;
    std::optional<EioMount> medium_;  // outlives the volume's loop device
    std::optional<LoopDevice> volume_;
};

// The smallest tree that passes inspection, plus `extra` files of the given sizes.
fs::path windows_tree(const fs::path& root,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
    write_text(root / "sources" / "boot.wim", "boot-wim");
    write_text(root / "sources" / "install.wim", "install-wim");
    write_text(root / "efi" / "boot" / "bootx64.efi", "loader");
    for (const auto& [name, content] : extra) write_text(root / name, content);
    return root;
}

TEST_F(LinuxCreate, FailureAfterTheEraseUnmountsTheVolumeAndRemovesItsDirectory) {
    constexpr std::uint64_t size = 1ull << 30;
    const auto backing = env_.dir() / "stick.img";
    std::ofstream(backing).close();
    fs::resize_file(backing, size);
    const auto device = attach(backing);
    if (device.empty()) return;

    tmp_ = env_.dir() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    const auto tree = env_.dir() / "tree";
    write_text(tree / "sources" / "boot.wim", "boot-wim");
    write_text(tree / "sources" / "install.wim", "install-wim");
    write_text(tree / "efi" / "boot" / "bootx64.efi", "loader");
    write_text(tree / "support" / "big.cab", std::string(200'000, 'c'));  // more than fits
    const auto image = env_.dir() / "win.iso";
    write_text(image, "an image");

    env_.script("mkfs.fat", "#!/bin/sh\nexit 0\n");
    // The image's mount is called with "-o loop,..." first, the volume's with "-t vfat".
    env_.script("mount",
                "#!/bin/sh\nfor last; do :; done\n"
                "if [ \"$1\" = -o ]; then exec /usr/bin/mount --bind '" +
                    tree.string() +
                    "' \"$last\"; fi\n"
                    "exec /usr/bin/mount -t tmpfs -o size=64k tmpfs \"$last\"\n");

    const backend::linux_os::LinuxPlatform platform;
    auto [sender, receiver] = backend::make_event_channel();
    auto opened = backend::open_image(image.string());
    ASSERT_TRUE(opened) << opened.error();
    const auto outcome =
        windows_media::create(platform, *opened, {device, name_, size, false}, sender);

    EXPECT_EQ(outcome, fail("复制失败: No space left on device (os error 28)"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp_))
        left.push_back(entry.path().filename().string() +
                       (is_mount_point(entry.path()) ? " (mounted)" : ""));
    EXPECT_EQ(left, std::vector<std::string>{}) << "neither the image nor the volume may stay";
}

// An installation image too big for FAT needs the split tool; on Linux the text names the
// package that brings it, and the stick is not touched.
TEST_F(LinuxCreate, MissingSplitToolNamesTheLinuxPackage) {
    const auto backing = env_.dir() / "stick.img";
    std::ofstream(backing).close();
    fs::resize_file(backing, 1ull << 30);
    const auto device = attach(backing);
    if (device.empty()) return;
    tmp_ = env_.dir() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    const auto tree = windows_tree(env_.dir() / "tree", {});
    fs::resize_file(tree / "sources" / "install.wim", 5ull << 30);  // sparse
    const auto image = env_.dir() / "win.iso";
    write_text(image, "an image");
    env_.script("mount", "#!/bin/sh\nfor last; do :; done\nexec /usr/bin/mount --bind '" +
                             tree.string() + "' \"$last\"\n");
    env_.script("wimlib-imagex", "#!/bin/sh\nexit 127\n");
    for (const char* tool : {"wipefs", "sfdisk", "mkfs.fat"})
        env_.script(tool, "#!/bin/sh\necho erased > '" + (env_.dir() / "erased").string() + "'\n");

    const backend::linux_os::LinuxPlatform platform;
    auto [sender, receiver] = backend::make_event_channel();
    auto opened = backend::open_image(image.string());
    ASSERT_TRUE(opened) << opened.error();
    // The record claims room for the image: the tool is asked about before anything is erased.
    EXPECT_EQ(windows_media::create(platform, *opened, {device, name_, 16ull << 30, false}, sender),
              fail("请先安装 wimlib-imagex（例如 sudo apt install wimtools）"));
    EXPECT_FALSE(fs::exists(env_.dir() / "erased"));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the image stayed mounted";
}

// The image's name is made to lead to another image after the writer opened it: the volume
// gets the files of the image that was opened.
TEST_F(LinuxCreate, MountsTheOpenedImageWhateverItsNameLeadsTo) {
    const auto volume = env_.dir() / "volume";
    fs::create_directories(volume);
    if (!stick_with_volume("--bind '" + volume.string() + "'")) return;
    const auto image = env_.dir() / "win.iso";
    ext4(image, 8, windows_tree(env_.dir() / "opened", {{"marker.txt", "opened"}}));
    ext4(env_.dir() / "other.iso", 8,
         windows_tree(env_.dir() / "other", {{"marker.txt", "swapped in"}}));

    auto opened = backend::open_image(image.string());
    ASSERT_TRUE(opened) << opened.error();
    fs::rename(env_.dir() / "other.iso", image);
    const auto outcome = create(*opened);

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_file(volume / "marker.txt"), "opened");
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the image or the volume stayed mounted";
}

// The volume is ext4 on a medium that accepts its file system and then fails every write past
// 16 MiB: the copy lands in the page cache and closes without a word, the data is lost on its
// way to the stick, and sync(1) and umount succeed all the same.
TEST_F(LinuxCreate, WriteBackErrorsOfTheCopyEndTheJobAsFailed) {
    std::string why;
    medium_.emplace(env_.dir(), 64 << 20, 64 << 20, why);
    if (!*medium_) GTEST_SKIP() << why;
    auto volume = LoopDevice::attach(medium_->file(), why);
    if (!volume) GTEST_SKIP() << why;
    volume_ = std::move(volume);
    ext4(volume_->path(), 64, std::nullopt);
    if (!stick_with_volume("-o nosuid,nodev,noexec " + volume_->path())) return;
    const auto image = env_.dir() / "win.iso";
    ext4(image, 40,
         windows_tree(env_.dir() / "tree", {{"support/a.cab", random_bytes(12 << 20)},
                                            {"support/b.cab", random_bytes(12 << 20)}}));
    ASSERT_TRUE(medium_->set_limit(16 << 20));

    auto opened = backend::open_image(image.string());
    ASSERT_TRUE(opened) << opened.error();
    const auto outcome = create(*opened);

    EXPECT_EQ(outcome, fail("复制失败: Input/output error (os error 5)"));
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the image or the volume stayed mounted";
}

// A stick the desktop has mounted, as every stick a desktop user plugs in: the job unmounts it,
// and while it erases and copies neither the disk nor the image's loop device can be locked by
// anyone else (udev then leaves both alone, and so the automounter); afterwards both are free
// and nothing of ours is mounted or attached.
TEST_F(LinuxCreate, DesktopStickIsUnmountedAndLockedWhileTheJobWorks) {
    const auto log = env_.dir() / "locks";
    const auto probe = [&](const char* when, const std::string& node) {
        return "if flock -n -x " + node + " true; then echo '" + when + " unlocked'; else echo '" +
               when + " locked'; fi >>'" + log.string() + "'";
    };
    if (!stick_formatted_as_ext4(probe("erase", device_))) return;
    fs::remove(env_.bin() / "mount");  // the desktop's mount is a real one
    run_ok("sh", {"-c", "printf 'label: gpt\\ntype=linux\\n' | sfdisk -q " + device_});
    if (!loop_) GTEST_FAIL() << "the stick has no loop device";
    ASSERT_EQ(loop_->add_partitions(), Outcome{});
    mount_ext4(partition(1), media() / "stick");
    // The image's mount says whether its loop device is locked; sync runs after the copy.
    env_.script("mount",
                "#!/bin/sh\nfor last; do :; done\n"
                "if [ \"$1\" = -o ]; then " +
                    probe("image", "\"$5\"") +
                    "; exec /usr/bin/mount -t ext4 -o ro \"$5\" \"$last\"; fi\n"
                    "exec /usr/bin/mount -t ext4 -o nosuid,nodev,noexec \"$5\" "
                    "\"$last\"\n");
    env_.script("sync", "#!/bin/sh\n" + probe("copy", device_) + "\n");
    const auto image = env_.dir() / "win.iso";
    ext4(image, 8, windows_tree(env_.dir() / "tree", {{"setup.exe", "MZ"}}));
    // Asked to lock the disk as well, wipefs and sfdisk would wait for our lock for ever.
    ::setenv("LOCK_BLOCK_DEVICE", "1", 1);

    auto opened = backend::open_image(image.string());
    ASSERT_TRUE(opened) << opened.error();
    const auto outcome = create(*opened);

    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(is_mount_point(media() / "stick")) << "the desktop's mount stays";
    EXPECT_EQ(read_file(log), "image locked\nerase locked\ncopy locked\n");
    EXPECT_TRUE(lockable(device_)) << "the disk stays locked after the job";
    EXPECT_EQ(loops_over(image), std::vector<std::string>{}) << "the image stays attached";
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

// A job killed with SIGKILL after the copy leaves the image mounted from its loop device and
// the stick's new volume mounted, each in a private directory; the stick stays listed, and the
// next job removes both and succeeds.
TEST_F(LinuxCreate, NextJobRemovesWhatAKilledJobLeft) {
    if (!stick_formatted_as_ext4()) return;
    const auto image = env_.dir() / "win.iso";
    ext4(image, 8, windows_tree(env_.dir() / "tree", {{"setup.exe", "MZ"}}));
    env_.script("sync", "#!/bin/sh\nkill -9 $PPID\n");

    const pid_t job = ::fork();
    ASSERT_GE(job, 0);
    if (job == 0) {
        auto opened = backend::open_image(image.string());
        if (opened) (void)create(*opened);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(job, &status, 0), job);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the job was not killed";
    const auto left = left_in_tmp();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with("vessik-" + std::to_string(job) + "-")) << left[0];
    EXPECT_TRUE(left[0].ends_with(" (mounted)")) << left[0];
    EXPECT_TRUE(left[1].starts_with("vessik-volume-") && left[1].ends_with(" (mounted)"))
        << left[1];
    ASSERT_EQ(loops_over(image).size(), 1u);

    env_.script("sync", "#!/bin/sh\nexit 0\n");
    auto opened = backend::open_image(image.string());
    ASSERT_TRUE(opened) << opened.error();
    const auto outcome = create(*opened);

    EXPECT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
    EXPECT_EQ(loops_over(image), std::vector<std::string>{});
}

}  // namespace
}  // namespace vessik::testing

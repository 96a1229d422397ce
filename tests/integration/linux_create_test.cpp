// The installer pipeline on the Linux platform, the target a real loop device shown as a USB
// stick. The image is bind-mounted and the new volume is a small real tmpfs (this kernel mounts
// neither ISO 9660 nor FAT); the partitioning tools stand in. What a failure after the erase
// leaves mounted and in the temporary directory.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <fstream>

#include "backend/linux/linux_platform.hpp"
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
        LoopDiskTest::TearDown();
    }
    fs::path tmp_;
};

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

    for (const char* tool : {"wipefs", "sfdisk", "partx", "mkfs.fat", "udevadm"})
        env_.script(tool, "#!/bin/sh\nexit 0\n");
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

}  // namespace
}  // namespace vessik::testing

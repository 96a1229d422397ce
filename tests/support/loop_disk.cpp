// The loop-disk fixture; see loop_disk.hpp.
#include "support/loop_disk.hpp"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include "support/files.hpp"

namespace vessik::testing {

void LoopDiskTest::SetUp() {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this system has no loop devices";
}

void LoopDiskTest::TearDown() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    media_.reset();
    loop_.reset();  // drops its partition nodes and detaches
    ::unsetenv("VESSIK_USB_DISKS");
    for (auto it = tmpfs_.rbegin(); it != tmpfs_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string LoopDiskTest::attach(const fs::path& backing) {
    std::string why;
    loop_ = LoopDevice::attach(backing, why);
    if (!loop_) {
        [&] { GTEST_SKIP() << why; }();  // marks the test skipped; the caller returns
        return {};
    }
    device_ = loop_->path();
    name_ = loop_->name();
    fs::create_symlink(VESSIK_FAKES_DIR "/lsblk-usb", env_.bin() / "lsblk");
    ::setenv("VESSIK_USB_DISKS", name_.c_str(), 1);
    return device_;
}

std::string LoopDiskTest::partitioned_disk(std::uint64_t size, int partitions, int mib) {
    const auto backing = env_.dir() / "disk.img";
    sparse_file(backing, size);
    std::string table = "label: gpt\n";
    for (int i = 0; i < partitions; ++i) table += ",+" + std::to_string(mib) + "M\n";
    env_.script("table.sh", "#!/bin/sh\nprintf '" + table + "' | sfdisk -q \"$1\"\n");
    run_ok((env_.bin() / "table.sh").string(), {backing.string()});
    const auto device = attach(backing);
    if (device.empty()) return device;
    if (auto added = loop_->add_partitions(); !added) ADD_FAILURE() << added.error();
    return device;
}

const fs::path& LoopDiskTest::media() {
    if (!media_) {
        fs::create_directories("/media");
        media_.emplace("/media");
    }
    return media_->path();
}

void LoopDiskTest::mount_ext4(const std::string& partition_node, const fs::path& dir) {
    run_ok("mkfs.ext4", {"-q", "-F", partition_node});
    fs::create_directories(dir);
    run_ok("mount", {partition_node, dir.string()});
    mounts_.push_back(dir);
}

void LoopDiskTest::mount_tmpfs(const fs::path& dir, int mib) {
    fs::create_directories(dir);
    run_ok("mount",
           {"-t", "tmpfs", "-o", "size=" + std::to_string(mib) + "m", "tmpfs", dir.string()});
    tmpfs_.push_back(dir);
}

}  // namespace vessik::testing

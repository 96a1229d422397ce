// Test fixture for the Linux platform on real block devices: loop devices over sparse files,
// partition nodes added by hand (this kernel does not read partition tables), file systems
// mounted on them, and lsblk presenting the loop device as a USB disk. Everything is undone in
// reverse order. Tests skip when they are not root or the system has no loop devices.
// A disk is offered only while it is mounted where removable media are, so a stick's file
// systems go below media(), a folder of this test's own in /media.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/process.hpp"
#include "integration/tool_env.hpp"

namespace vessik::testing {

// Runs a setup tool; the test fails with its error output when it does.
inline std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
    const auto run = backend::run_tool(program, args);
    if (!run) {
        ADD_FAILURE() << "cannot start " << program;
        return {};
    }
    EXPECT_TRUE(run->succeeded()) << program << ": " << run->err;
    return run->out;
}

inline std::string read_bytes(const fs::path& path, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline std::string random_bytes(std::size_t count) {
    return read_bytes("/dev/urandom", count);
}

inline bool is_mount_point(const fs::path& dir) {
    std::ifstream mounts("/proc/self/mounts");
    for (std::string source, target, rest;
         mounts >> source >> target && std::getline(mounts, rest);)
        if (target == dir.string()) return true;
    return false;
}

class LoopDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this system has no loop devices";
    }

    void TearDown() override {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
        if (!media_.empty()) {
            std::error_code ignored;
            fs::remove_all(media_, ignored);
        }
        if (!device_.empty()) {
            backend::run_tool("partx", {"-d", device_});
            backend::run_tool("losetup", {"-d", device_});
        }
        ::unsetenv("VESSIK_USB_DISKS");
        for (auto it = tmpfs_.rbegin(); it != tmpfs_.rend(); ++it)
            ::umount2(it->c_str(), MNT_DETACH);
    }

    // A loop device over `backing`, shown by lsblk as a USB disk; empty (and the test skipped)
    // when no loop device can be had.
    std::string attach(const fs::path& backing) {
        const auto run = backend::run_tool("losetup", {"--find", "--show", backing.string()});
        if (!run || !run->succeeded()) {
            ADD_FAILURE() << "losetup failed: " << (run ? run->err : "cannot start");
            return {};
        }
        device_ = run->out.substr(0, run->out.find('\n'));
        name_ = device_.substr(5);
        fs::create_symlink(VESSIK_FAKES_DIR "/lsblk-usb", env_.dir() / "bin" / "lsblk");
        ::setenv("VESSIK_USB_DISKS", name_.c_str(), 1);
        return device_;
    }

    // A sparse disk image of `size` bytes with a GPT table of `partitions` partitions of
    // `mib` MiB each, attached, with its partition nodes added.
    std::string partitioned_disk(std::uint64_t size, int partitions, int mib) {
        const auto backing = env_.dir() / "disk.img";
        std::ofstream(backing).close();
        fs::resize_file(backing, size);
        std::string table = "label: gpt\n";
        for (int i = 0; i < partitions; ++i) table += ",+" + std::to_string(mib) + "M\n";
        env_.script("table.sh", "#!/bin/sh\nprintf '" + table + "' | sfdisk -q \"$1\"\n");
        run_ok((env_.dir() / "bin" / "table.sh").string(), {backing.string()});
        const auto device = attach(backing);
        if (!device.empty()) run_ok("partx", {"-a", device});
        return device;
    }

    std::string partition(int number) const { return device_ + "p" + std::to_string(number); }

    // A folder of this test's own where removable media are mounted (/media/vessik-test-*).
    const fs::path& media() {
        if (media_.empty()) {
            fs::create_directories("/media");
            char name[] = "/media/vessik-test-XXXXXX";
            if (::mkdtemp(name)) media_ = name;
            EXPECT_FALSE(media_.empty()) << "cannot make a folder in /media";
        }
        return media_;
    }

    // Makes an ext4 file system on `partition_node` and mounts it at `dir`.
    void mount_ext4(const std::string& partition_node, const fs::path& dir) {
        run_ok("mkfs.ext4", {"-q", "-F", partition_node});
        fs::create_directories(dir);
        run_ok("mount", {partition_node, dir.string()});
        mounts_.push_back(dir);
    }

    // A tmpfs of `mib` MiB at `dir`, for backing files that run out of space.
    void mount_tmpfs(const fs::path& dir, int mib) {
        fs::create_directories(dir);
        run_ok("mount",
               {"-t", "tmpfs", "-o", "size=" + std::to_string(mib) + "m", "tmpfs", dir.string()});
        tmpfs_.push_back(dir);
    }

    ToolEnv env_;
    std::string device_;
    std::string name_;
    std::vector<fs::path> mounts_;
    std::vector<fs::path> tmpfs_;
    fs::path media_;
};

}  // namespace vessik::testing

// A fixture for the Linux platform on real block devices: a clean loop device over a sparse
// file, partition nodes added by hand (this kernel reads no partition tables), file systems
// mounted on them, and lsblk presenting the loop device as a USB disk. Everything is undone in
// reverse order. Tests skip when they are not root or the system gives no loop device.
// A disk is offered only while it is mounted where removable media are, so a stick's file
// systems go below media(), a folder of this test's own in /media.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {

class LoopDiskTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A clean loop device over `backing`, shown by lsblk as a USB disk; empty, with the test
    // marked skipped, when no loop device can be had.
    std::string attach(const fs::path& backing);

    // A sparse disk image of `size` bytes with a GPT table of `partitions` partitions of
    // `mib` MiB each, attached, with its partition nodes added.
    std::string partitioned_disk(std::uint64_t size, int partitions, int mib);

    std::string partition(int number) const { return device_ + "p" + std::to_string(number); }

    // A folder of this test's own where removable media are mounted (/media/vessik-test-*).
    const fs::path& media();

    // Makes an ext4 file system on `partition_node` and mounts it at `dir`.
    void mount_ext4(const std::string& partition_node, const fs::path& dir);

    // A tmpfs of `mib` MiB at `dir`, for backing files that run out of space.
    void mount_tmpfs(const fs::path& dir, int mib);

    ToolEnv env_;
    std::optional<LoopDevice> loop_;
    std::string device_;  // /dev/loopN
    std::string name_;    // loopN
    std::vector<fs::path> mounts_;
    std::vector<fs::path> tmpfs_;
    std::optional<ScratchDir> media_;
};

}  // namespace vessik::testing

// The sysfs walk from a device number to its disks, on sysfs-like trees built for each case,
// and the small name rules of the Linux media operations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "backend/linux/linux_disk_use.hpp"
#include "backend/linux/linux_media_partition.hpp"
#include "backend/linux/linux_media_sysfs.hpp"

namespace vessik::backend::linux_os {
namespace {

namespace fs = std::filesystem;

// A scratch tree shaped like sysfs: devices/ holds the device directories, block/ lists whole
// disks, dev/block/MAJ:MIN links to the device directory, slaves/ links to what lies beneath.
class FakeSysfs {
  public:
    FakeSysfs() {
        char name[] = "/tmp/vessik-sysfs-XXXXXX";
        root_ = ::mkdtemp(name);
        fs::create_directories(root_ / "block");
        fs::create_directories(root_ / "dev" / "block");
    }
    ~FakeSysfs() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const fs::path& root() const { return root_; }

    void disk(const std::string& name, dev_t dev) {
        const auto dir = root_ / "devices" / "virtual" / "block" / name;
        fs::create_directories(dir / "slaves");
        fs::create_directories(dir / "holders");
        fs::create_directory_symlink(dir, root_ / "block" / name);
        number(dir, dev);
    }
    void partition(const std::string& disk, const std::string& name, dev_t dev) {
        const auto dir = root_ / "devices" / "virtual" / "block" / disk / name;
        fs::create_directories(dir / "holders");
        std::ofstream(dir / "partition") << "1\n";
        number(dir, dev);
    }
    // `holder` (a disk) is built on `below` (a disk or "disk/partition").
    void slave(const std::string& holder, const std::string& below) {
        const auto base = root_ / "devices" / "virtual" / "block";
        fs::create_directory_symlink(base / below,
                                     base / holder / "slaves" / fs::path(below).filename());
    }

    // ... and `below` lists it among its holders, as sysfs does.
    void holder(const std::string& holder, const std::string& below) {
        slave(holder, below);
        const auto base = root_ / "devices" / "virtual" / "block";
        fs::create_directory_symlink(base / holder,
                                     base / below / "holders" / fs::path(holder).filename());
    }
    // A file of the disk's device directory, such as device/vendor.
    void device_file(const std::string& disk, const std::string& file, const std::string& text) {
        const auto dir = root_ / "devices" / "virtual" / "block" / disk / "device";
        fs::create_directories(dir);
        std::ofstream(dir / file, std::ios::binary) << text;
    }

  private:
    void number(const fs::path& dir, dev_t dev) {
        fs::create_directory_symlink(
            dir, root_ / "dev" / "block" /
                     (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))));
    }

    fs::path root_;
};

using Names = std::vector<std::string>;

TEST(DisksBeneath, FollowsPartitionsAndStackedDevices) {
    FakeSysfs sys;
    sys.disk("sda", makedev(8, 0));
    sys.partition("sda", "sda1", makedev(8, 1));
    sys.partition("sda", "sda2", makedev(8, 2));
    sys.disk("sdb", makedev(8, 16));
    sys.partition("sdb", "sdb1", makedev(8, 17));
    sys.disk("sdc", makedev(8, 32));
    // md0 mirrors sda2 and sdb1; dm-0 (an LVM volume) spans md0 and the whole sdc.
    sys.disk("md0", makedev(9, 0));
    sys.slave("md0", "sda/sda2");
    sys.slave("md0", "sdb/sdb1");
    sys.disk("dm-0", makedev(253, 0));
    sys.slave("dm-0", "md0");
    sys.slave("dm-0", "sdc");

    struct Case {
        const char* label;
        dev_t dev;
        Names expected;
    };
    const Case cases[] = {
        {"whole disk", makedev(8, 16), {"sdb"}},
        {"partition leads to its disk", makedev(8, 1), {"sda"}},
        {"md over partitions of two disks", makedev(9, 0), {"md0", "sda", "sdb"}},
        {"dm over md and a whole disk", makedev(253, 0), {"dm-0", "md0", "sda", "sdb", "sdc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto disks = disks_beneath(sys.root(), c.dev);
        ASSERT_TRUE(disks) << disks.error();
        Names sorted = *disks;
        std::ranges::sort(sorted);
        EXPECT_EQ(sorted, c.expected);
    }
}

TEST(DisksBeneath, UnknownDeviceAndCyclesAreHandled) {
    FakeSysfs sys;
    sys.disk("dm-1", makedev(253, 1));
    sys.disk("dm-2", makedev(253, 2));
    sys.slave("dm-1", "dm-2");
    sys.slave("dm-2", "dm-1");  // nonsense a broken sysfs could show: must not loop forever
    auto cycle = disks_beneath(sys.root(), makedev(253, 1));
    ASSERT_TRUE(cycle) << cycle.error();
    EXPECT_EQ(cycle->size(), 2u);

    EXPECT_EQ(disks_beneath(sys.root(), makedev(8, 48)), fail("无法确定系统或镜像所在磁盘"));
}

TEST(IsWholeDiskName, OnlyNamesListedUnderBlock) {
    FakeSysfs sys;
    sys.disk("sdb", makedev(8, 16));
    sys.partition("sdb", "sdb1", makedev(8, 17));
    sys.disk("nvme0n1", makedev(259, 0));
    fs::create_directories(sys.root() / "other");

    const std::pair<const char*, bool> cases[] = {
        {"sdb", true},       {"nvme0n1", true},   {"sdb1", false}, {"sdc", false},
        {"", false},         {".", false},        {"..", false},   {"sdb/sdb1", false},
        {"../block", false}, {"../other", false}, {"sdb/", false}, {"../../tmp", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(is_whole_disk_name(sys.root(), name), expected) << name;
}

TEST(MountSource, FindsTheSourceOfTheNumberedFileSystem) {
    const std::string mountinfo =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "30 1 0:35 / / rw,relatime shared:1 - btrfs /dev/sda2 rw,ssd\n"
        "31 30 0:36 / /home rw master:2 shared:3 - btrfs /dev/with\\040space rw\n"
        "32 30 0:37 / /tmp rw - tmpfs tmpfs rw\n"
        "33 30 0:38 / /short rw\n";
    const std::pair<dev_t, std::optional<std::string>> cases[] = {
        {makedev(0, 35), "/dev/sda2"},  {makedev(0, 36), "/dev/with space"},
        {makedev(0, 37), "tmpfs"},      {makedev(0, 38), std::nullopt},
        {makedev(0, 99), std::nullopt}, {makedev(0, 3), std::nullopt},  // 0:3 must not match 0:35
    };
    for (const auto& [dev, expected] : cases)
        EXPECT_EQ(mount_source(mountinfo, dev), expected) << minor(dev);
}

TEST(FirstPartitionPath, KernelNaming) {
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/sdb", "/dev/sdb1"},          {"/dev/nvme0n1", "/dev/nvme0n1p1"},
        {"/dev/mmcblk0", "/dev/mmcblk0p1"}, {"/dev/loop0", "/dev/loop0p1"},
        {"/dev/vdaa", "/dev/vdaa1"},
    };
    for (const auto& [disk, part] : cases) EXPECT_EQ(first_partition_path(disk), part);
}

// A disk something is built on (md RAID, device-mapper) is in use, whether on the whole disk
// or on one of its partitions; a disk that is itself built on others is not, for that.
TEST(HasHolders, OnTheDiskOrAnyPartition) {
    FakeSysfs sys;
    sys.disk("sda", makedev(8, 0));
    sys.partition("sda", "sda1", makedev(8, 1));
    sys.partition("sda", "sda2", makedev(8, 2));
    sys.disk("sdb", makedev(8, 16));
    sys.disk("sdc", makedev(8, 32));
    sys.partition("sdc", "sdc1", makedev(8, 33));
    sys.disk("md0", makedev(9, 0));
    sys.disk("dm-0", makedev(253, 0));
    sys.holder("md0", "sda/sda2");
    sys.holder("dm-0", "sdb");
    for (const auto& [name, held] : std::vector<std::pair<std::string, bool>>{
             {"sda", true}, {"sdb", true}, {"sdc", false}, {"md0", false}, {"sdz", false}})
        EXPECT_EQ(has_holders(sys.root(), name), held) << name;
}

TEST(DiskLabel, VendorAndModelAsTheKernelReportsThem) {
    struct Case {
        const char* label;
        std::optional<std::string> vendor, model;
        std::string expected;
    };
    const Case cases[] = {
        {"both, padded as SCSI pads them", "SanDisk ", "Ultra           \n", "SanDisk Ultra (sdb)"},
        {"model only", std::nullopt, "Flash Disk\n", "Flash Disk (sdb)"},
        {"vendor only", "Kingston\n", std::nullopt, "Kingston (sdb)"},
        {"blank fields", "        \n", "\t\n", "sdb"},
        {"no device files (a loop device)", std::nullopt, std::nullopt, "sdb"},
        {"bytes that are no printable ASCII are left out", "Gen\xe9ric\n", "USB\x01Disk\n", "sdb"},
        {"one field unprintable", "Gen\xe9ric\n", "Cruzer\n", "Cruzer (sdb)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeSysfs sys;
        sys.disk("sdb", makedev(8, 16));
        if (c.vendor) sys.device_file("sdb", "vendor", *c.vendor);
        if (c.model) sys.device_file("sdb", "model", *c.model);
        EXPECT_EQ(disk_label(sys.root(), "sdb"), c.expected);
    }
}

TEST(KernelName, OfADevicePath) {
    EXPECT_EQ(kernel_name("/dev/sdb"), "sdb");
    EXPECT_EQ(kernel_name("/dev/nvme0n1"), "nvme0n1");
    EXPECT_EQ(kernel_name("sdb"), "sdb");
}

}  // namespace
}  // namespace vessik::backend::linux_os

// Reading the kernel's mount table, and picking one disk's mounts out of it in an order in
// which they can come off.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "backend/linux/linux_mount_table.hpp"

namespace vessik::backend::linux_os {
namespace {

// A child listed before its parent, a mount of another file system on top of the stick's, a
// bind mount of the same partition elsewhere, and a logical volume built on the stick.
constexpr std::string_view table =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "102 101 253:3 / /media/u/a/b/c rw shared:9 master:2 - ext4 /dev/mapper/stick-lv rw\n"
    "100 28 8:17 / /media/u/a rw - vfat /dev/sdb1 rw\n"
    "101 100 8:18 / /media/u/a/b rw - ext4 /dev/sdb2 rw\n"
    "104 100 0:50 / /media/u/a/tmp rw - tmpfs tmpfs rw\n"
    "103 28 8:17 /sub /mnt/my\\040stick rw - vfat /dev/sdb1 rw\n"
    "garbage line\n"
    "105 28 8:x / /bad rw - ext4 /dev/sdz rw\n"
    "106 28 8:33 / /no-separator rw ext4 /dev/sdc1 rw\n";

TEST(MountTable, ReadsEveryWellFormedLine) {
    const auto mounts = parse_mount_table(table);
    ASSERT_EQ(mounts.size(), 7u);
    const Mount& bind = mounts[6];
    EXPECT_EQ(bind.id, 103);
    EXPECT_EQ(bind.parent, 28);
    EXPECT_EQ(bind.device, makedev(8, 17));
    EXPECT_EQ(bind.point, "/mnt/my stick");
    EXPECT_EQ(bind.source, "/dev/sdb1");
    EXPECT_EQ(mounts[2].source, "/dev/mapper/stick-lv");  // after the optional fields
    // The propagation tags among them, which say where an unmount reaches.
    EXPECT_EQ((std::pair{mounts[1].shared, mounts[1].master}), (std::pair{1, 0}));
    EXPECT_EQ((std::pair{mounts[2].shared, mounts[2].master}), (std::pair{9, 2}));
    EXPECT_EQ((std::pair{bind.shared, bind.master}), (std::pair{0, 0}));
}

TEST(MountTable, UnescapesWhatTheKernelEscapes) {
    EXPECT_EQ(unescape_octal("/a\\040b\\011c\\012d\\134e"), "/a b\tc\nd\\e");
    EXPECT_EQ(unescape_octal("/end\\04"), "/end\\04");  // cut short: left as it is
    EXPECT_EQ(unescape_octal("/\\999"), "/\\999");
}

TEST(MountTable, OneDisksMountsNestedFirst) {
    const std::vector<dev_t> stick{makedev(8, 16), makedev(8, 17), makedev(8, 18), makedev(253, 3)};
    std::vector<int> ids;
    for (const auto& mount : mounts_on(parse_mount_table(table), stick)) ids.push_back(mount.id);
    EXPECT_EQ(ids, (std::vector<int>{102, 101, 100, 103}));
    EXPECT_TRUE(mounts_on(parse_mount_table(table), {makedev(8, 32)}).empty());
}

}  // namespace
}  // namespace vessik::backend::linux_os

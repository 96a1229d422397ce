// Which mounts of a disk in other mount namespaces keep it busy beyond our reach, the names of
// the private directories a killed job leaves mounted, and udev's lock as another holder sees it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/linux/linux_device_lock.hpp"
#include "backend/linux/linux_disk_use.hpp"
#include "backend/linux/linux_inventory.hpp"
#include "backend/linux/linux_leftovers.hpp"
#include "backend/util/unique_fd.hpp"
#include "support/files.hpp"

namespace vessik::backend::linux_os {
namespace {

// Our namespace: the stick's first partition under /media, shared with peer group 5.
constexpr std::string_view own_table =
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "100 28 8:17 / /media/u/STICK rw,nosuid shared:5 - vfat /dev/sdb1 rw\n";
// The same, but mounted privately, as on a system that shares nothing.
constexpr std::string_view own_private_table =
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "100 28 8:17 / /media/u/STICK rw,nosuid - vfat /dev/sdb1 rw\n";

TEST(MountedBeyondReach, OnlyCopiesOurUnmountDoesNotReach) {
    struct Case {
        const char* label;
        std::string_view own;
        std::string other;  // another process's mountinfo
        bool beyond;
    };
    const std::string root_copy = "800 799 254:0 / / rw - ext4 /dev/vda rw\n";
    const Case cases[] = {
        {"another process in our namespace", own_table, std::string(own_table), false},
        {"a service's namespace receiving our mounts", own_table,
         root_copy + "900 800 8:17 / /media/u/STICK rw master:5 - vfat /dev/sdb1 rw\n", false},
        {"a peer of our mount", own_table,
         root_copy + "900 800 8:17 / /media/u/STICK rw shared:5 - vfat /dev/sdb1 rw\n", false},
        {"a private copy (unshare -m)", own_table,
         root_copy + "900 800 8:17 / /media/u/STICK rw - vfat /dev/sdb1 rw\n", true},
        {"another partition mounted only there", own_table,
         root_copy + "901 800 8:18 / /x rw - ext4 /dev/sdb2 rw\n", true},
        {"a slave of another peer group", own_table,
         root_copy + "900 800 8:17 / /y rw master:7 - vfat /dev/sdb1 rw\n", true},
        {"a slave while our mount shares nothing", own_private_table,
         root_copy + "900 800 8:17 / /media/u/STICK rw master:5 - vfat /dev/sdb1 rw\n", true},
        {"another disk there", own_table, root_copy + "902 800 8:33 / /z rw - ext4 /dev/sdc1 rw\n",
         false},
        {"mounted there, not here", "28 1 254:0 / / rw - ext4 /dev/vda rw\n",
         root_copy + "900 800 8:17 / /w rw - vfat /dev/sdb1 rw\n", true},
    };
    const std::vector<dev_t> stick{makedev(8, 16), makedev(8, 17), makedev(8, 18)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mounted_beyond_reach(stick, parse_mount_table(c.own),
                                       {parse_mount_table(own_table), parse_mount_table(c.other)}),
                  c.beyond);
    }
}

// A mount's source is free text: any user can mount a tmpfs in a namespace of their own and name
// it after a stick. Only the device number the kernel gave the file system says what is mounted.
TEST(MountedBeyondReach, ASourceNamingTheStickIsNotTheStick) {
    // A real block device node, so that a lookup of the source by name would find the stick.
    std::string node;
    dev_t stick = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            node = entry.path().string();
            stick = st.st_rdev;
            break;
        }
    }
    if (node.empty()) GTEST_SKIP() << "no block device node in /dev";
    const auto other = parse_mount_table(
        "800 799 254:0 / / rw - ext4 /dev/vda rw\n"
        "900 800 0:77 / /tmp rw - tmpfs " +
        node + " rw\n");
    ASSERT_EQ(other.size(), 2u);
    EXPECT_FALSE(mounted_from(other[1], {stick}));
    EXPECT_TRUE(mounts_on(other, {stick}).empty());
    EXPECT_FALSE(mounted_beyond_reach({stick}, parse_mount_table(own_table), {other}));
}

// The directories a job of ours mounts in: the image in "vessik-<pid>-<nanoseconds>", the
// stick's new volume in "vessik-volume-XXXXXX", both directly in the temporary directory.
TEST(PrivateDirectories, RecognisedByNameAndPlace) {
    EXPECT_EQ(image_directory_pid("/tmp/vessik-4242-1797503099025708090", "/tmp"), 4242);
    EXPECT_EQ(image_directory_pid("/var/tmp/x/vessik-7-1", "/var/tmp/x/"), 7);
    for (const char* point :
         {"/tmp/vessik-4242", "/tmp/vessik--1", "/tmp/vessik-42-", "/tmp/vessik-a-1",
          "/tmp/vessik-0-1", "/tmp/sub/vessik-42-1", "/media/vessik-42-1",
          "/tmp/vessik-volume-abc123", "vessik-42-1", "/tmp/vessik-99999999999-1"})
        EXPECT_EQ(image_directory_pid(point, "/tmp"), std::nullopt) << point;
    EXPECT_EQ(image_directory_pid("/tmp/vessik-42-1", ""), std::nullopt);

    EXPECT_TRUE(is_private_volume_dir("/tmp/vessik-volume-x5Ds8N", "/tmp"));
    EXPECT_TRUE(is_private_volume_dir("/run/user/1000/vessik-volume-AbC123", "/run/user/1000/"));
    for (const char* point :
         {"/tmp/vessik-volume-abc", "/tmp/vessik-volume-abc1234", "/tmp/sub/vessik-volume-abc123",
          "/media/vessik-volume-abc123", "/tmp/vessik-volume-ab.123", "/tmp/vessik-42-1",
          "vessik-volume-abc123"})
        EXPECT_FALSE(is_private_volume_dir(point, "/tmp")) << point;
    EXPECT_FALSE(is_private_volume_dir("/tmp/vessik-volume-abc123", ""));
}

// A stick that a killed job left mounted in its private directory stays offered, to be
// unmounted like any other; the same mount anywhere else outside removable-media places does not.
TEST(PrivateDirectories, StickLeftMountedThereIsStillOffered) {
    const auto list = [](const std::string& point) {
        return nlohmann::json::parse(R"({"blockdevices": [{"name": "sdb", "type": "disk",
            "size": 8004304896, "tran": "usb", "hotplug": true, "rm": true, "ro": false,
            "mountpoints": [null], "children": [{"name": "sdb1", "type": "part",
            "size": 8003256320, "tran": null, "hotplug": true, "rm": true, "ro": false,
            "mountpoints": [")" + point +
                                     R"("]}]}]})");
    };
    const auto no_sd = [](const std::string&) { return false; };
    EXPECT_EQ(disks_from_lsblk(list("/tmp/vessik-volume-x5Ds8N"), no_sd, {}, "/tmp")->size(), 1u);
    EXPECT_EQ(disks_from_lsblk(list("/srv/vessik-volume-x5Ds8N"), no_sd, {}, "/tmp")->size(), 0u);
    EXPECT_EQ(disks_from_lsblk(list("/tmp/vessik-volume-x5Ds8N"), no_sd, {})->size(), 0u);
}

// /proc/locks as the kernel writes it: device numbers in hex, the inode in decimal, and a line
// for each waiter, which holds nothing.
TEST(LockedByAnother, OnlyAHeldLockOnThatNodeByAnotherProcess) {
    struct Case {
        const char* label;
        std::string_view locks;
        bool another;
    };
    const Case cases[] = {
        {"another process's lock", "1: FLOCK  ADVISORY  WRITE 9247 00:06:103 0 EOF\n", true},
        {"a shared one counts too", "1: FLOCK  ADVISORY  READ 9247 00:06:103 0 EOF\n", true},
        {"our own", "1: FLOCK  ADVISORY  WRITE 42 00:06:103 0 EOF\n", false},
        {"another node", "1: FLOCK  ADVISORY  WRITE 9247 00:06:1030 0 EOF\n", false},
        {"another file system", "1: FLOCK  ADVISORY  WRITE 9247 00:16:103 0 EOF\n", false},
        {"hex device numbers", "1: FLOCK  ADVISORY  WRITE 9247 fd:0a:103 0 EOF\n", false},
        {"a waiter behind ours",
         "1: FLOCK  ADVISORY  WRITE 42 00:06:103 0 EOF\n"
         "1: -> FLOCK  ADVISORY  WRITE 9247 00:06:103 0 EOF\n",
         false},
        {"a record lock", "2: POSIX  ADVISORY  WRITE 9247 00:06:103 0 EOF\n", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(locked_by_another(c.locks, ::makedev(0, 6), 103, 42), c.another) << c.label;
    EXPECT_TRUE(locked_by_another("1: FLOCK  ADVISORY  WRITE 9247 fd:0a:103 0 EOF\n",
                                  ::makedev(0xfd, 0x0a), 103, 42));
}

// udev takes its lock without waiting and skips a locked device; we wait a while for udev.
TEST(DeviceLock, HeldAgainstOthersUntilLetGo) {
    testing::ScratchDir dir;
    const auto node = (dir.path() / "disk").string();
    testing::write_file(node, "a disk");
    UniqueFd other(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other);
    {
        auto held = lock_whole_disk(node);
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(::flock(other.get(), LOCK_SH | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(lock_whole_disk(node, std::chrono::milliseconds(0)),
                  fail("无法锁定目标磁盘: Resource temporarily unavailable (os error 11)"));
    }
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock goes with the descriptor";
    EXPECT_TRUE(lock_exclusive(other.get(), std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(lock_whole_disk(node, std::chrono::milliseconds(0)),
              fail("无法锁定目标磁盘: Resource temporarily unavailable (os error 11)"));
    EXPECT_EQ(lock_whole_disk((dir.path() / "gone").string()),
              fail("无法锁定目标磁盘: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace vessik::backend::linux_os

// The Linux inventory, read from lsblk answers recorded on real machines:
// which disks a user may write to, and which never.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "backend/linux/linux_inventory.hpp"

namespace vessik::backend::linux_os {
namespace {

using nlohmann::json;

json fixture(const std::string& name) {
    // From the source folder the build names: __FILE__ is relative to the build folder when a
    // compiler cache rewrites paths, and the tests run in another folder.
    const auto path = std::filesystem::path(VESSIK_SOURCE_DIR) / "tests" / "fixtures" / "lsblk" /
                      (name + ".json");
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    return json::parse(in);
}

// Only mmcblk0 is an SD card; mmcblk1 is soldered eMMC.
bool probe(const std::string& name) {
    return name == "mmcblk0";
}

std::vector<std::string> listed_names(const std::string& fixture_name,
                                      const std::vector<std::string>& system_disks = {}) {
    const auto disks = disks_from_lsblk(fixture(fixture_name), probe, system_disks);
    EXPECT_TRUE(disks) << disks.error();
    std::vector<std::string> names;
    for (const auto& d : disks.value_or(std::vector<Disk>{})) names.push_back(d.name);
    return names;
}

struct Case {
    const char* fixture;
    std::vector<std::string> listed;

    friend void PrintTo(const Case& c, std::ostream* out) { *out << c.fixture; }
};

class InventoryTable : public ::testing::TestWithParam<Case> {};

TEST_P(InventoryTable, ListsOnlyWritableExternalDisks) {
    EXPECT_EQ(listed_names(GetParam().fixture), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    RecordedAnswers, InventoryTable,
    ::testing::Values(
        // a stick automounted under /media is offered: the writer unmounts it
        Case{"usb_stick", {"sdb"}},
        // the SD card, not the eMMC, its boot area or the empty card reader
        Case{"sd_card", {"mmcblk0"}}, Case{"internal_nvme_sata", {}},
        // a USB disk holding /, /boot, /home, /var, /usr or /boot/efi is the system's
        Case{"root_disk", {"sdg"}},
        // LVM root, md RAID /home on both its disks, swap; a stick's own LVM volume stays
        Case{"holders", {"sdf"}}, Case{"read_only", {}}, Case{"loop", {}}, Case{"cd_drive", {}},
        Case{"missing_fields", {"sdz"}}, Case{"old_format", {"sdb"}},
        // nested mounts under /media, but one partition is swap
        Case{"nested_mounts", {}}),
    [](const auto& info) { return std::string(info.param.fixture); });

// Each USB disk of the fixture has one partition, mounted as below; a disk is offered only when
// all its mounts are where removable media are mounted.
TEST(Inventory, OnlyDisksMountedWhereRemovableMediaAreMounted) {
    EXPECT_EQ(listed_names("mount_places"),
              (std::vector<std::string>{
                  "sdg",  // /media/user/X
                  "sdh",  // /run/media/u/X
                  "sdi",  // /mnt/x
                  "sdn",  // not mounted at all
                  "sdp",  // /media/user/STICK and /mnt/bind
                  // left out: /boot/firmware, /efi, /srv, /opt, /home/alice, /mediafoo,
                  // /media/../etc, /mnt itself, /media/user/X with /opt/data, /run/mediax/u
              }));
}

TEST(Inventory, DiskHoldingTheSystemOrSwapByWhatSysfsSaysIsLeftOut) {
    // Not visible in lsblk's tree (a root or a swap file on a loop device backed by the stick).
    EXPECT_EQ(listed_names("usb_stick", {"vda", "sdb"}), std::vector<std::string>{});
    EXPECT_EQ(listed_names("mount_places", {"sdg", "sdn", "sdx"}),
              (std::vector<std::string>{"sdh", "sdi", "sdp"}));
}

TEST(Inventory, RemovableMediaPlaces) {
    for (const char* point : {"/media/user/X", "/media/X", "/run/media/u/X", "/mnt/x", "/mnt/a b/ü",
                              "/media/user/.hidden", "/media/..x"})
        EXPECT_TRUE(is_removable_media_place(point)) << point;
    for (const char* point : {"/",
                              "/media",
                              "/media/",
                              "/mnt",
                              "/mnt/",
                              "/run/media",
                              "/run/media/",
                              "/mediafoo",
                              "/mntx/a",
                              "/run/mediax/u",
                              "/media/../etc",
                              "/mnt/x/../../etc",
                              "/media/./x",
                              "/media//x",
                              "/media/x/",
                              "media/x",
                              "/run/user/1000/x",
                              "/home/alice/media/x",
                              "/boot/firmware",
                              "/efi",
                              "/srv",
                              "/opt",
                              "[SWAP]"})
        EXPECT_FALSE(is_removable_media_place(point)) << point;
}

TEST(Inventory, RecordsKernelNameDevicePathAndSize) {
    const auto disks = disks_from_lsblk(fixture("usb_stick"), probe, {});
    ASSERT_TRUE(disks) << disks.error();
    ASSERT_EQ(disks->size(), 1u);
    EXPECT_EQ(disks->front(),
              (Disk{.path = "/dev/sdb", .name = "sdb", .size = 15376000000, .mounted = false}));
}

TEST(Inventory, AnswerWithoutDeviceArrayIsUnreadable) {
    for (const char* text : {R"([])", R"({})", R"({"blockdevices": {}})",
                             R"({"blockdevices": null})", R"("blockdevices")"}) {
        const auto disks = disks_from_lsblk(json::parse(text), probe, {});
        ASSERT_FALSE(disks) << text;
        EXPECT_EQ(disks.error(), "无法读取磁盘列表");
    }
}

}  // namespace
}  // namespace vessik::backend::linux_os

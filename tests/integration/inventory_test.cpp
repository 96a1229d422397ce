// The macOS disk inventory end to end: diskutil-shaped property lists printed by the stand-in
// diskutil and really converted by the stand-in plutil.
#include <gtest/gtest.h>

#include "backend/macos/macos_platform.hpp"
#include "support/tool_env.hpp"

namespace vessik::backend {
namespace {

using testing::diskutil_list_plist;
using testing::integer;
using testing::ToolEnv;

const nlohmann::json diskutil_list_args{"list", "-plist", "external", "physical"};

std::string plist_of(const std::string& body) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)" +
           body + "</plist>\n";
}

Disk disk(const std::string& name, std::uint64_t size) {
    return Disk{"/dev/" + name, name, size, false};
}

struct Case {
    const char* label;
    std::string plist;
    Result<std::vector<Disk>> expected;
};

TEST(Inventory, ReadsTheWholeDisksOfTheList) {
    const Case cases[] = {
        {"empty array", diskutil_list_plist({}), std::vector<Disk>{}},
        {"one disk", diskutil_list_plist({{"disk4", integer(16008609792)}}),
         std::vector<Disk>{disk("disk4", 16008609792)}},
        {"order kept, duplicates kept",
         diskutil_list_plist({{"disk5", integer(1)}, {"disk2", integer(2)}, {"disk5", integer(1)}}),
         std::vector<Disk>{disk("disk5", 1), disk("disk2", 2), disk("disk5", 1)}},
        {"sizes that are not unsigned 64-bit integers are left out",
         diskutil_list_plist({{"real", "<real>16.0</real>"},
                              {"negative", "<integer>-1</integer>"},
                              {"too large", "<integer>18446744073709551616</integer>"},
                              {"missing", ""},
                              {"text", "<string>5</string>"},
                              {"boolean", "<true/>"},
                              {"zero", integer(0)},
                              {"largest", integer(18446744073709551615u)}}),
         std::vector<Disk>{disk("zero", 0), disk("largest", 18446744073709551615u)}},
        {"identifier missing, not a text, or the element not a dict",
         plist_of("<dict><key>AllDisksAndPartitions</key><array>"
                  "<dict><key>Size</key><integer>1</integer></dict>"
                  "<dict><key>DeviceIdentifier</key><integer>4</integer><key>Size</key><integer>1</"
                  "integer></dict>"
                  "<string>disk9</string><array/>"
                  "<dict><key>DeviceIdentifier</key><string>disk6</string><key>Size</"
                  "key><integer>6</integer></dict>"
                  "</array></dict>"),
         std::vector<Disk>{disk("disk6", 6)}},
        {"mounted volumes do not make the disk mounted",
         plist_of(
             "<dict><key>AllDisksAndPartitions</key><array><dict>"
             "<key>DeviceIdentifier</key><string>disk4</string><key>Size</key><integer>8</integer>"
             "<key>MountPoint</key><string>/Volumes/STICK</string>"
             "<key>Partitions</key><array><dict><key>DeviceIdentifier</key><string>disk4s1</string>"
             "<key>MountPoint</key><string>/Volumes/EFI</string><key>Size</key><integer>4</integer>"
             "</dict></array></dict></array></dict>"),
         std::vector<Disk>{disk("disk4", 8)}},
        {"identifier kept exactly", diskutil_list_plist({{"disk 4 &amp; ü", integer(3)}}),
         std::vector<Disk>{disk("disk 4 & ü", 3)}},
        {"no AllDisksAndPartitions", plist_of("<dict><key>AllDisks</key><array/></dict>"),
         fail("无法读取磁盘列表")},
        {"AllDisksAndPartitions not an array",
         plist_of("<dict><key>AllDisksAndPartitions</key><dict/></dict>"),
         fail("无法读取磁盘列表")},
        {"top level not a dict", plist_of("<array><dict/></array>"), fail("无法读取磁盘列表")},
        {"top level a text", plist_of("<string>AllDisksAndPartitions</string>"),
         fail("无法读取磁盘列表")},
        {"not a property list", "No disks here\n", fail("无法解析 plist")},
    };
    const macos::MacosPlatform platform{testing::stand_in_tools()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ToolEnv env;
        env.answer("diskutil", diskutil_list_args, {{"stdout", c.plist}});
        EXPECT_EQ(platform.disks(), c.expected);
        EXPECT_EQ(env.calls_of("diskutil"),
                  (std::vector<std::vector<std::string>>{diskutil_list_args}));
        EXPECT_EQ(env.calls_of("plutil"),
                  (std::vector<std::vector<std::string>>{{"-convert", "json", "-o", "-", "-"}}));
    }
}

TEST(Inventory, ToolFailuresPassUpUnchanged) {
    const macos::MacosPlatform platform{testing::stand_in_tools()};
    {
        ToolEnv env;
        env.answer("diskutil", diskutil_list_args,
                   {{"stderr", "Could not find disk\n"}, {"exit", 1}});
        EXPECT_EQ(platform.disks(), fail("diskutil 失败: Could not find disk\n"));
        EXPECT_TRUE(env.calls_of("plutil").empty());
    }
    {
        ToolEnv env;
        env.script("diskutil", "#!/bin/sh\nprintf '\\303('\n");
        EXPECT_EQ(platform.disks(), fail("invalid utf-8 sequence of 1 bytes from index 0"));
    }
    {
        ToolEnv env;
        env.answer("diskutil", diskutil_list_args, {{"stdout", diskutil_list_plist({})}});
        env.answer("plutil", nullptr, {{"stdout", "[]"}, {"exit", 2}});
        EXPECT_EQ(platform.disks(), fail("无法解析 plist"));
    }
    {
        // Only the platform's own folders count: a PATH without the tools hides none of them,
        // and folders without them give the runner's text.
        ToolEnv env;
        env.answer("diskutil", diskutil_list_args, {{"stdout", diskutil_list_plist({})}});
        ::setenv("PATH", env.dir().c_str(), 1);
        EXPECT_EQ(platform.disks(), std::vector<Disk>{});
        EXPECT_EQ(macos::MacosPlatform(ToolPath{{env.dir().string()}}).disks(),
                  fail("无法运行 diskutil: No such file or directory (os error 2)"));
    }
}

// A list far larger than a pipe's buffer goes through plutil whole.
TEST(Inventory, ManyDisks) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<Disk> expected;
    for (int i = 0; i < 3000; ++i) {
        entries.emplace_back("disk" + std::to_string(i), integer(1000 + i));
        expected.push_back(disk("disk" + std::to_string(i), 1000 + i));
    }
    ToolEnv env;
    env.answer("diskutil", diskutil_list_args, {{"stdout", diskutil_list_plist(entries)}});
    EXPECT_EQ(macos::MacosPlatform(testing::stand_in_tools()).disks(), expected);
}

}  // namespace
}  // namespace vessik::backend

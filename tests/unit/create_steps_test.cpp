// The installer pipeline's order of steps over a recording platform, as any user: which
// platform steps run, in which order, what a refusal before the erase leaves alone and what a
// failure after it still releases. The tool arguments of the macOS platform and the copy onto a
// failing medium are tested with real tools and devices (windows_create_test).
#include <gtest/gtest.h>

#include <algorithm>

#include "support/files.hpp"
#include "support/recording_platform.hpp"
#include "support/windows_tree.hpp"
#include "windows_media/create.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;
using namespace vessik::testing;
using Calls = std::vector<std::string>;

constexpr std::uint64_t margin = 536'870'912;
constexpr const char* status_text = "正在格式化磁盘并复制 Windows 安装文件……";

class CreateSteps : public ::testing::Test {
  protected:
    CreateSteps() {
        ::setenv("TMPDIR", tmp_.path().c_str(), 1);
        write_file(dir_ / "win.iso", "an image");
        windows_tree(dir_ / "tree");
        fs::create_directory(dir_ / "winsetup");
        platform_.attached_tree = dir_ / "tree";
        platform_.volume = dir_ / "winsetup";
        platform_.inventory = std::vector<backend::Disk>{target_};
    }
    ~CreateSteps() override { ::unsetenv("TMPDIR"); }

    struct Run {
        Outcome outcome;
        std::vector<backend::Event> events;
    };
    Run run() {
        auto opened = backend::open_image((dir_ / "win.iso").string());
        if (!opened) return {fail(opened.error()), {}};
        auto [sender, receiver] = backend::make_event_channel();
        Run result{create(platform_, *opened, target_, std::move(sender)), {}};
        while (auto event = receiver.receive()) result.events.push_back(std::move(*event));
        return result;
    }
    // The mount directory that attach was given: a fresh one under TMPDIR.
    std::string mount_dir() const {
        for (const auto& call : platform_.calls())
            if (call.starts_with("attach_image ")) return call.substr(13);
        return {};
    }
    // Nothing left in TMPDIR: the mount directory detached and removed.
    void expect_released() const { EXPECT_TRUE(fs::is_empty(tmp_.path())); }
    static bool only_status(const std::vector<backend::Event>& events) {
        return events.size() == 1 && std::holds_alternative<backend::Status>(events[0]) &&
               std::get<backend::Status>(events[0]).text == status_text;
    }
    Calls until_attach(const std::string& dir) const {
        return {"is_whole_disk_path /dev/disk4", "check_not_system_or_image /dev/disk4",
                "lock_disk /dev/disk4", "clear_leftovers", "attach_image " + dir};
    }

  public:  // the case tables prepare scenarios through these
    ScratchDir dir_, tmp_;
    RecordingPlatform platform_;
    backend::Disk target_{"/dev/disk4", "disk4", windows_tree_bytes + margin, false};
};

TEST_F(CreateSteps, FullRunInOrder) {
    const auto result = run();
    ASSERT_EQ(result.outcome, Outcome{});
    EXPECT_TRUE(only_status(result.events));
    const auto dir = mount_dir();
    ASSERT_FALSE(dir.empty());
    auto expected = until_attach(dir);
    expected.push_back("disks");
    expected.push_back("unmount_disk /dev/disk4");
    expected.push_back("erase_disk /dev/disk4");
    auto calls = platform_.calls();
    const auto settled_files = std::ranges::count(calls, std::string("settle_file"));
    EXPECT_EQ(settled_files, 5) << "each of the tree's files settled before it is closed";
    std::erase(calls, std::string("settle_file"));
    expected.push_back("settle_volume");
    expected.push_back("release_volume " + (dir_ / "winsetup").string());
    expected.push_back("detach_image " + dir);
    EXPECT_EQ(calls, expected);
    expect_released();
    for (const char* file : {"sources/boot.wim", "sources/install.wim", "efi/boot/bootx64.efi",
                             "setup.exe", "support/logging/readme.txt"})
        EXPECT_EQ(read_file(dir_ / "winsetup" / file), read_file(dir_ / "tree" / file)) << file;
}

// A job is done only once nothing of the image is left mounted or attached: a detach that
// fails turns a finished job into a failure with its text, and never hides an earlier failure.
TEST_F(CreateSteps, ImageLeftMountedFailsTheJob) {
    constexpr const char* left = "无法卸载 ISO: umount: target is busy";
    struct Case {
        const char* label;
        const char* failing_step;  // nullptr: the job itself succeeds
        std::string expected;
    };
    long runs = 0;
    for (const Case& c : {Case{"finished job", nullptr, left},
                          Case{"earlier failure", "erase_disk", "diskutil 失败: busy"}}) {
        SCOPED_TRACE(c.label);
        ++runs;
        platform_.failing_texts = {{"detach_image", left}};
        if (c.failing_step) platform_.failing_texts[c.failing_step] = "diskutil 失败: busy";
        EXPECT_EQ(run().outcome, fail(c.expected));
        EXPECT_EQ(std::ranges::count_if(
                      platform_.calls(),
                      [](const std::string& call) { return call.starts_with("detach_image "); }),
                  runs)
            << "released once a job, not again by the guard";
    }
}

struct FailureCase {
    const char* label;
    std::function<void(CreateSteps&)> prepare;
    std::string expected;
    Calls tail;  // the calls after attach_image (or all calls, when nothing was attached)

    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }
};

std::string readable(const ::testing::TestParamInfo<FailureCase>& info) {
    std::string name = info.param.label;
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class CreateStepsRefusal : public CreateSteps, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreateStepsRefusal, BeforeTheEraseLeavesTheDiskAlone) {
    GetParam().prepare(*this);
    write_file(dir_ / "winsetup" / "keep", "untouched");

    const auto result = run();
    EXPECT_EQ(result.outcome, fail(GetParam().expected));
    EXPECT_TRUE(result.events.empty());
    const auto dir = mount_dir();
    auto expected = dir.empty() ? Calls{} : until_attach(dir);
    for (auto call : GetParam().tail) {
        if (call == "detach_image") call += " " + dir;
        expected.push_back(call);
    }
    const auto calls = platform_.calls();
    EXPECT_EQ(calls, expected);
    for (const auto& call : calls) EXPECT_FALSE(call.starts_with("erase_disk"));
    expect_released();
    EXPECT_EQ(read_file(dir_ / "winsetup" / "keep"), "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateStepsRefusal,
    ::testing::Values(
        FailureCase{"not a whole disk",
                    [](CreateSteps& t) { t.platform_.failing_texts["is_whole_disk_path"] = ""; },
                    "无效设备路径",
                    {"is_whole_disk_path /dev/disk4"}},
        FailureCase{"system or image on the target",
                    [](CreateSteps& t) {
                        t.platform_.failing_texts["check_not_system_or_image"] =
                            "目标磁盘包含系统或镜像文件。";
                    },
                    "目标磁盘包含系统或镜像文件。",
                    {"is_whole_disk_path /dev/disk4", "check_not_system_or_image /dev/disk4"}},
        FailureCase{"disk held by another program",
                    [](CreateSteps& t) {
                        t.platform_.failing_texts["lock_disk"] = "无法锁定目标磁盘: busy";
                    },
                    "无法锁定目标磁盘: busy",
                    {"is_whole_disk_path /dev/disk4", "check_not_system_or_image /dev/disk4",
                     "lock_disk /dev/disk4"}},
        FailureCase{"attach fails",
                    [](CreateSteps& t) {
                        t.platform_.failing_texts["attach_image"] = "无法挂载 ISO: busy";
                    },
                    "无法挂载 ISO: busy",
                    {"detach_image"}},
        FailureCase{"layout",
                    [](CreateSteps& t) { fs::remove_all(t.dir_ / "tree" / "sources"); },
                    "缺少 sources 目录",
                    {"detach_image"}},
        FailureCase{"names differing only in case",
                    [](CreateSteps& t) { write_file(t.dir_ / "tree" / "SETUP.EXE", "MZ"); },
                    "镜像含有仅大小写不同的文件名: SETUP.EXE 和 setup.exe",
                    {"detach_image"}},
        FailureCase{"names FAT takes for one",
                    [](CreateSteps& t) {
                        write_file(t.dir_ / "tree" / "x" / "foo", "a");
                        write_file(t.dir_ / "tree" / "x" / "foo.", "b");
                    },
                    "镜像含有仅大小写不同的文件名: x/foo 和 x/foo.",
                    {"detach_image"}},
        FailureCase{"names differing only in non-ASCII case",
                    [](CreateSteps& t) {
                        write_file(t.dir_ / "tree" /
                                       "\xC3\x89"
                                       "fi.txt",
                                   "a");
                        write_file(t.dir_ / "tree" /
                                       "\xC3\xA9"
                                       "fi.txt",
                                   "b");
                    },
                    "镜像含有仅大小写不同的文件名: \xC3\x89"
                    "fi.txt 和 \xC3\xA9"
                    "fi.txt",
                    {"detach_image"}},
        FailureCase{"one byte short of space",
                    [](CreateSteps& t) { t.target_.size -= 1; },
                    "目标磁盘空间不足",
                    {"detach_image"}},
        FailureCase{"same identifier other size",
                    [](CreateSteps& t) {
                        t.platform_.inventory = std::vector<backend::Disk>{
                            {"/dev/disk4", "disk4", t.target_.size + 1, false}};
                    },
                    "目标磁盘状态已改变",
                    {"disks", "detach_image"}},
        FailureCase{"disk gone",
                    [](CreateSteps& t) { t.platform_.inventory = std::vector<backend::Disk>{}; },
                    "目标磁盘状态已改变",
                    {"disks", "detach_image"}},
        FailureCase{"inventory fails",
                    [](CreateSteps& t) { t.platform_.failing_texts["disks"] = "diskutil 失败: x"; },
                    "diskutil 失败: x",
                    {"disks", "detach_image"}},
        FailureCase{"a volume of the stick does not come off",
                    [](CreateSteps& t) {
                        t.platform_.failing_texts["unmount_disk"] = "diskutil 失败: busy";
                    },
                    "diskutil 失败: busy",
                    {"disks", "unmount_disk /dev/disk4", "detach_image"}}),
    readable);

class CreateStepsAfterErase : public CreateSteps,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreateStepsAfterErase, FailureReleasesTheVolumeAndTheImage) {
    GetParam().prepare(*this);

    const auto result = run();
    EXPECT_EQ(result.outcome, fail(GetParam().expected));
    EXPECT_TRUE(only_status(result.events));
    const auto dir = mount_dir();
    auto expected = until_attach(dir);
    expected.push_back("disks");
    expected.push_back("unmount_disk /dev/disk4");
    expected.push_back("erase_disk /dev/disk4");
    for (auto call : GetParam().tail) {
        if (call == "detach_image") call += " " + dir;
        if (call == "release_volume") call += " " + (dir_ / "winsetup").string();
        expected.push_back(call);
    }
    // Files are settled on threads of their own while the copy goes on: once one has failed,
    // others already taken may still be settled, so a case can ask for "one or more".
    auto calls = platform_.calls();
    if (std::ranges::find(expected, "settle_file+") != expected.end()) {
        std::vector<std::string> collapsed;
        for (const auto& call : calls)
            if (call != "settle_file")
                collapsed.push_back(call);
            else if (collapsed.empty() || collapsed.back() != "settle_file+")
                collapsed.push_back("settle_file+");
        calls = std::move(collapsed);
    }
    EXPECT_EQ(calls, expected);
    expect_released();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateStepsAfterErase,
    ::testing::Values(
        FailureCase{
            "erase fails",
            [](CreateSteps& t) { t.platform_.failing_texts["erase_disk"] = "diskutil 失败: busy"; },
            "diskutil 失败: busy",
            {"detach_image"}},
        FailureCase{"first file does not settle",
                    [](CreateSteps& t) { t.platform_.failing_errnos["settle_file"] = EIO; },
                    "复制失败: Input/output error (os error 5)",
                    {"settle_file+", "release_volume", "detach_image"}},
        FailureCase{"volume does not settle",
                    [](CreateSteps& t) { t.platform_.failing_errnos["settle_volume"] = EIO; },
                    "复制失败: Input/output error (os error 5)",
                    {"settle_file", "settle_file", "settle_file", "settle_file", "settle_file",
                     "settle_volume", "release_volume", "detach_image"}},
        FailureCase{
            "release fails",
            [](CreateSteps& t) { t.platform_.failing_texts["release_volume"] = "无法卸载: busy"; },
            "无法卸载: busy",
            {"settle_file", "settle_file", "settle_file", "settle_file", "settle_file",
             "settle_volume", "release_volume", "detach_image"}}),
    readable);

}  // namespace
}  // namespace vessik::windows_media

// The installer pipeline on the macOS platform, end to end against the stand-in diskutil,
// hdiutil and wimlib-imagex (and the real wimlib-imagex for a real split): which tools run, with
// which arguments, in which order, and what each failure leaves behind.
#include "windows_create_rig.hpp"

namespace vessik::windows_media {
namespace {

using Create = CreateRig;

// A rejected path must fail before a single tool runs, so each one is checked by its error text
// and by an empty call log. The bad forms cover a partition, a raw node, a missing number, a
// missing /dev/ prefix, a trailing space and a sign before the number.
TEST_F(Create, DevicePathMustNameAWholeDisk) {
    // No answers: the first tool run fails, which shows how far the call got.
    for (const char* path : {"/dev/disk4", "/dev/disk4s1", "/dev/rdisk4", "/dev/disk", "disk4",
                             "/dev/disk4 ", "/dev/disk-4"}) {
        SCOPED_TRACE(path);
        // All the paths share one fixture and so one log. The accepted path comes first and leaves
        // calls behind, which would break the empty-log check for the next path.
        fs::remove(env_.dir() / "calls.log");
        target_.path = path;
        const auto result = run();
        // The string_view makes this a comparison of text; two plain char pointers would be
        // compared by address.
        if (std::string_view(path) == "/dev/disk4") {
            EXPECT_NE(outcome_text(result.outcome), "无效设备路径");
            ASSERT_FALSE(tool_calls().empty());
            EXPECT_EQ(tool_calls()[0], (Args{"diskutil", "info", "-plist", "/"}));
        } else {
            EXPECT_EQ(outcome_text(result.outcome), "无效设备路径");
            EXPECT_TRUE(tool_calls().empty());
        }
    }
}

TEST_F(Create, ImageIsResolvedBeforeAnythingElse) {
    // The writer opened the image; its path is gone by the time the pipeline resolves it.
    target_.path = "disk4";
    write_file(env_.dir() / "gone.iso", "an image");
    // The target path "disk4" is itself invalid and would give the device path error. Getting the
    // file error instead proves that the image is resolved before the device path is checked.
    EXPECT_EQ(outcome_text(run((env_.dir() / "gone.iso").string(),
                               [&] { fs::remove(env_.dir() / "gone.iso"); })
                               .outcome),
              "No such file or directory (os error 2)");
    EXPECT_TRUE(tool_calls().empty());

    // A path with relative parts and a link reaches the tools in its canonical form.
    target_.path = "/dev/disk4";
    // Registered before ordinary_machine(), whose hdiutil answer matches any arguments: the
    // earlier matching answer wins. The failing attach ends the run early, so no real mount and no
    // root are needed.
    env_.answer("hdiutil", nullptr, {{"args_prefix", {"attach"}}, {"exit", 1}});
    ordinary_machine();
    fs::create_directory_symlink(env_.dir(), env_.dir() / "link");
    // The outcome is ignored because the attach is bound to fail; only the arguments that the
    // tools received matter here.
    run((env_.dir() / "link" / "tmp" / ".." / "win.iso").string());
    const auto calls = tool_calls();
    // Four diskutil queries and then the attach make five calls, so indexes 2 and 4 below are
    // valid.
    ASSERT_GE(calls.size(), 5u);
    // diskutil is asked about the image's volume, never the file (not one of its device forms).
    EXPECT_EQ(calls[2], (Args{"diskutil", "info", "-plist", image_volume_}));
    EXPECT_EQ(calls[4].back(), image_);  // attach
}

// One layout of system and image disks. The infos are keyed by what diskutil is asked about, with
// "IMAGE" as a placeholder, because the image's volume is known only once SetUp() has created the
// file.
struct DiskCase {
    const char* label;
    std::vector<std::pair<std::string, json>> infos;  // diskutil info answers
    std::optional<std::string> apfs;                  // apfs list answer
    std::string expected;
    std::vector<std::string> asked;  // the diskutil calls, abbreviated: "info X" or "apfs"

    // GoogleTest finds this by argument lookup and prints the label in failure messages in place
    // of a dump of the object's bytes.
    friend void PrintTo(const DiskCase& c, std::ostream* out) { *out << c.label; }
};

class CreateDisks : public Create, public ::testing::WithParamInterface<DiskCase> {};

// Each case ends either in a refusal or at the attach, which is scripted to fail with "stop". That
// text therefore marks a case that got through the disk checks, and nothing is ever mounted.
TEST_P(CreateDisks, SystemFirstThenImage) {
    const DiskCase& c = GetParam();
    for (const auto& [what, members] : c.infos)
        info(what == "IMAGE" ? image_volume_ : what, members);
    if (c.apfs) env_.answer("diskutil", Args{"apfs", "list", "-plist"}, {{"stdout", *c.apfs}});
    env_.answer("hdiutil", nullptr, {{"args_prefix", {"attach"}}, {"stderr", "stop"}, {"exit", 1}});
    // Catches the other hdiutil calls, such as the detach after the failed attach. It fails too,
    // and the expected outcome is still the attach's error.
    env_.answer("hdiutil", nullptr, {{"exit", 1}});
    EXPECT_EQ(outcome_text(run().outcome), c.expected);
    std::vector<std::string> asked;
    // The recorded calls come without the tool name, so {"info", "-plist", "disk1"} has its
    // subject at index 2 and becomes "info disk1".
    for (const auto& call : env_.calls_of("diskutil"))
        asked.push_back(call[0] == "apfs"          ? "apfs"
                        : call[2] == image_volume_ ? "info IMAGE"
                                                   : call[0] + " " + call[2]);
    // Comparing the whole list also proves where the checks stop: a refusal on the system's disk
    // must leave the image unqueried.
    EXPECT_EQ(asked, c.asked);
}

const json physical = {{"VirtualOrPhysical", "Physical"}};
// In the cases below a virtual whole disk leads on to the APFS container list. So does disk6,
// whose answer has no such key at all, while a physical one ends the search.
const json virtual_disk = {{"VirtualOrPhysical", "Virtual"}};
const std::string reached = "挂载 ISO 失败: stop";  // every check passed
const std::string on_target = "目标磁盘包含系统或镜像文件。";

// A trace of the second-store case: "/" lies on disk3, which is virtual, so the APFS list is read.
// The disk5 entry is passed over, and disk3's stores are looked up in turn: disk0s2 gives disk0,
// which is harmless, and disk4s2 gives disk4, the target, so the run is refused. Stopping at the
// first store would miss it. When ParentWholeDisk is absent, DeviceIdentifier is used for "/", but
// for a store that yields no disk the run is refused rather than continued.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateDisks,
    ::testing::ValuesIn(std::vector<DiskCase>{
        {"both elsewhere, physical",
         {{"/", {{"ParentWholeDisk", "disk1"}}},
          {"disk1", physical},
          {"IMAGE", {{"ParentWholeDisk", "disk2"}}},
          {"disk2", physical}},
         std::nullopt,
         reached,
         {"info /", "info disk1", "info IMAGE", "info disk2"}},
        {"image on the target's plain partition",
         {{"/", {{"ParentWholeDisk", "disk1"}}},
          {"disk1", physical},
          {"IMAGE", {{"ParentWholeDisk", "disk4"}, {"DeviceIdentifier", "disk4s1"}}}},
         std::nullopt,
         on_target,
         {"info /", "info disk1", "info IMAGE"}},
        {"only DeviceIdentifier, naming the target",
         {{"/", {{"DeviceIdentifier", "disk4"}}}},
         std::nullopt,
         on_target,
         {"info /"}},
        {"system on APFS whose second store is on the target",
         {{"/", {{"ParentWholeDisk", "disk3"}}},
          {"disk3", virtual_disk},
          {"disk0s2", {{"ParentWholeDisk", "disk0"}}},
          {"disk4s2", {{"ParentWholeDisk", "disk4"}}}},
         apfs_list_plist({{"disk5", {"disk9s2"}}, {"disk3", {"disk0s2", "disk4s2"}}}),
         on_target,
         {"info /", "info disk3", "apfs", "info disk0s2", "info disk4s2"}},
        {"system on APFS elsewhere, image on an APFS volume on the target",
         {{"/", {{"ParentWholeDisk", "disk3"}}},
          {"disk3", virtual_disk},
          {"disk0s2", {{"ParentWholeDisk", "disk0"}}},
          {"IMAGE", {{"ParentWholeDisk", "disk6"}}},
          {"disk6", json::object()},
          {"disk4s2", {{"ParentWholeDisk", "disk4"}}}},
         apfs_list_plist({{"disk3", {"disk0s2"}}, {"disk6", {"disk4s2"}}}),
         on_target,
         {"info /", "info disk3", "apfs", "info disk0s2", "info IMAGE", "info disk6", "apfs",
          "info disk4s2"}},
        {"no whole disk for the system",
         {{"/", {{"VolumeName", "Macintosh HD"}}}},
         std::nullopt,
         "无法确定系统或镜像所在磁盘",
         {"info /"}},
        {"container not listed",
         {{"/", {{"ParentWholeDisk", "disk3"}}}, {"disk3", virtual_disk}},
         apfs_list_plist({{"disk7", {"disk0s2"}}}),
         "无法确定 APFS 容器的物理磁盘",
         {"info /", "info disk3", "apfs"}},
        {"no containers at all",
         {{"/", {{"ParentWholeDisk", "disk3"}}}, {"disk3", virtual_disk}},
         apfs_list_plist({}),
         "无法确定 APFS 容器的物理磁盘",
         {"info /", "info disk3", "apfs"}},
        {"container without stores",
         {{"/", {{"ParentWholeDisk", "disk3"}}}, {"disk3", virtual_disk}},
         apfs_list_plist({{"disk3", {}}}),
         "无法确定 APFS 物理磁盘",
         {"info /", "info disk3", "apfs"}},
        {"store whose whole disk is unknown",
         {{"/", {{"ParentWholeDisk", "disk3"}}},
          {"disk3", virtual_disk},
          {"disk0s2", {{"DeviceIdentifier", "disk0s2"}}}},
         apfs_list_plist({{"disk3", {"disk0s2"}}}),
         "无法确定 APFS 物理磁盘",
         {"info /", "info disk3", "apfs", "info disk0s2"}},
    }),
    [](const auto& info) { return test_name(info.param.label); });

// The byte 0xFF cannot occur in UTF-8. The two recorded diskutil calls are those for "/" and
// disk1, so the path is refused only when the image's turn comes.
TEST_F(Create, ImagePathThatIsNotUtf8IsRefusedAfterTheSystemPass) {
    write_file(env_.dir() / "win\xFF.iso", "an image");
    info("/", {{"ParentWholeDisk", "disk1"}});
    info("disk1", {{"VirtualOrPhysical", "Physical"}});
    EXPECT_EQ(outcome_text(run((env_.dir() / "win\xFF.iso").string()).outcome), "路径不是 UTF-8");
    EXPECT_EQ(env_.calls_of("diskutil").size(), 2u);
}

TEST_F(Create, FailedAttachStillDetachesAndRemovesTheDirectory) {
    // The prefix limits this failure to the attach; the detach that follows gets its answer from
    // ordinary_machine().
    env_.answer("hdiutil", nullptr,
                {{"args_prefix", {"attach"}},
                 {"stderr", "hdiutil: attach failed - not recognized\n"},
                 {"exit", 1}});
    ordinary_machine();
    const auto result = run();
    EXPECT_EQ(outcome_text(result.outcome),
              "挂载 ISO 失败: hdiutil: attach failed - not recognized\n");
    EXPECT_TRUE(result.events.empty());
    // The directory name holds the process id and a number chosen during the run, so the expected
    // calls can only be built from the attach that was recorded.
    const auto dir = mount_dir();
    auto expected = identification();
    expected.push_back(attach(dir));
    // The detach is expected even though the attach reported failure.
    expected.push_back({"hdiutil", "detach", dir});
    EXPECT_EQ(tool_calls(), expected);
    expect_released(dir);
}

// The stop is requested before the pipeline starts, yet the identification, the attach and the
// disk listing still run. It takes effect just before unmountDisk, the first step that touches the
// target, and the image is released as on any other exit.
TEST_F(Create, StopBeforeTheEraseLeavesTheDiskAloneAndReleasesTheImage) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    ordinary_machine();
    stop_requested_ = true;
    const auto result = run();
    EXPECT_EQ(outcome_text(result.outcome), backend::stopped_text);
    EXPECT_TRUE(result.events.empty());
    const auto dir = mount_dir();
    auto expected = identification();
    expected.push_back(attach(dir));
    expected.push_back({"diskutil", "list", "-plist", "external", "physical"});
    expected.push_back({"hdiutil", "detach", dir});
    EXPECT_EQ(tool_calls(), expected);
    expect_released(dir);
}

// hdiutil attaches by name; if the name leads to another file once attached, the volume may be
// that file's, and the disk must not be erased for it.
TEST_F(Create, ImageReplacedDuringTheAttachIsDetachedAndRefused) {
    VESSIK_NEED_ROOT();
    ordinary_machine();
    // Placed beside the image so that mv is a plain rename: the path then leads to a different
    // file, while the descriptor that run() opened still refers to the first one.
    write_file(env_.dir() / "other.iso", "another image");
    env_.script("hdiutil", "#!/bin/sh\nif [ \"$1\" = attach ]; then mv '" +
                               (env_.dir() / "other.iso").string() + "' '" + image_ +
                               "' || exit 9; fi\nexec " VESSIK_FAKES_DIR "/hdiutil \"$@\"\n");
    const auto result = run();
    EXPECT_EQ(outcome_text(result.outcome), "挂载 ISO 失败: 镜像文件已被替换");
    EXPECT_TRUE(result.events.empty());
    const auto dir = mount_dir();
    auto expected = identification();
    expected.push_back(attach(dir));
    expected.push_back({"hdiutil", "detach", dir});
    EXPECT_EQ(tool_calls(), expected) << "nothing may follow the attach but the detach";
    expect_released(dir);
}

// Two ways to fail before anything is attached: hdiutil cannot be started, and the mount directory
// cannot be created. In neither case may a detach follow.
TEST_F(Create, MissingHdiutilAndMissingTemporaryDirectory) {
    ordinary_machine();
    // A tool path with the stand-in diskutil and plutil, but no hdiutil.
    const fs::path bin = env_.dir() / "only";
    fs::create_directories(bin);
    for (const char* tool : {"diskutil", "plutil"})
        fs::create_symlink(fs::path(VESSIK_FAKES_DIR) / tool, bin / tool);
    platform_ = backend::macos::MacosPlatform(backend::ToolPath{{bin.string()}});
    const auto result = run();
    EXPECT_EQ(outcome_text(result.outcome), "无法挂载 ISO: No such file or directory (os error 2)");
    // The mount directory is removed even though the attach never started.
    EXPECT_TRUE(fs::is_empty(tmp_));

    // The final comparison is exact, so the calls of the first run must not be in the log.
    fs::remove(env_.dir() / "calls.log");
    ::setenv("TMPDIR", (env_.dir() / "no-such-dir").c_str(), 1);
    // hdiutil is still missing in this run, but the error lacks the attach prefix seen above,
    // which shows that creating the directory failed first.
    EXPECT_EQ(outcome_text(run().outcome), "No such file or directory (os error 2)");
    EXPECT_EQ(tool_calls(), identification());  // nothing attached, nothing to detach
}

// The target size is the boundary of the space check: 33 bytes of files plus the margin of
// 536870912 give 536870945, and that must be accepted.
TEST_F(Create, FullRunWithoutSplit) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    // Exactly the space the tree and the margin need; wimlib-imagex unusable but not needed.
    env_.answer("wimlib-imagex", nullptr, {{"exit", 1}});
    ordinary_machine();
    // Its absence at the end shows that the files were copied to the freshly erased volume and not
    // over the old contents.
    write_file(volume_ / "old-file", "from before the erase");

    const auto result = run();
    // Fatal on purpose: after a failed run the comparisons below would only add noise.
    ASSERT_EQ(outcome_text(result.outcome), "ok");
    EXPECT_TRUE(only_status(result.events));
    const auto dir = mount_dir();
    auto expected = identification();
    expected.push_back(attach(dir));
    expected.push_back({"diskutil", "list", "-plist", "external", "physical"});
    expected.push_back({"diskutil", "unmountDisk", "/dev/disk4"});
    expected.push_back({"diskutil", "eraseDisk", "MS-DOS", "WINSETUP", "GPT", "/dev/disk4"});
    expected.push_back({"diskutil", "info", "-plist", "/dev/disk4s2"});
    // The sync must come after the copy and before the detach, which is the last call on success
    // as well as on failure.
    expected.push_back({"sync"});
    expected.push_back({"hdiutil", "detach", dir});
    EXPECT_EQ(tool_calls(), expected);
    expect_released(dir);

    for (const char* file : {"sources/boot.wim", "sources/install.wim", "efi/boot/bootx64.efi",
                             "setup.exe", "support/logging/readme.txt"})
        EXPECT_EQ(read_file(volume_ / file), read_file(tree_ / file)) << file;
    // Holds no file, so it appears on the target only if directories are copied in their own
    // right.
    EXPECT_TRUE(fs::is_directory(volume_ / "boot" / "empty"));
    EXPECT_FALSE(fs::exists(volume_ / "old-file"));
}

struct FailureCase {
    const char* label;
    // Receives the fixture itself, so a case can change the image tree, the target's size and the
    // tools' answers through the rig's public members.
    std::function<void(Create&)> prepare;  // runs before the ordinary machine's answers
    std::string expected;

    friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }
};

class CreateRefusal : public Create, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CreateRefusal, BeforeTheEraseLeavesTheDiskAlone) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    // Must precede ordinary_machine(): answers registered earlier win, and the disk is listed
    // there with target_.size. If a case changed the size afterwards, the listed disk would no
    // longer match the target.
    GetParam().prepare(*this);
    ordinary_machine();
    // A witness on the target volume: an erase or a copy that went ahead would show in this file
    // as well as in the call log.
    write_file(volume_ / "keep", "untouched");

    const auto result = run();
    EXPECT_EQ(outcome_text(result.outcome), GetParam().expected);
    EXPECT_TRUE(result.events.empty());
    const auto dir = mount_dir();
    const auto calls = tool_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (Args{"hdiutil", "detach", dir}));
    for (const auto& call : calls) EXPECT_NE(call[1], "eraseDisk");
    expect_released(dir);
    EXPECT_EQ(read_file(volume_ / "keep"), "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateRefusal,
    // The refusals that need no tool of this platform (layout, letter case, space, the disk
    // changed or gone) are create_steps_test's, over a recording platform.
    ::testing::Values(FailureCase{"split_needed_wimlib_missing",
                                  [](Create& t) {
                                      // 4 << 30 is 4294967296 bytes, one more than the largest
                                      // file FAT32 can hold, so this image cannot be copied whole
                                      // and the split tool becomes necessary.
                                      sparse_file(t.tree_ / "sources" / "install.wim", 4ull << 30);
                                      // The tree and the margin now need about 4.83 GB. With the
                                      // rig's default size the run would be refused for lack of
                                      // space before this case's error could appear.
                                      t.target_.size = 16'000'000'000;
                                      t.env_.answer("wimlib-imagex", nullptr,
                                                    {{"stderr", "wimlib-imagex: command not found"},
                                                     {"exit", 127}});
                                  },
                                  "请先安装 wimlib-imagex（例如 brew install wimlib）"}),
    [](const auto& info) { return test_name(info.param.label); });

TEST_F(Create, FullRunSplitsTheOversizedImageIntoParts) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    // Comes first because it creates the SOURCES folder and the target size that the rest relies
    // on; its empty Install.WIM is then overwritten by a real one.
    oversized_install_wim();
    // A small real WIM padded with zeros to 4 GiB (sparse): the real tool splits it, reading
    // the descriptor that the pipeline opened and checked, with parts of 1 MB instead of the
    // 3800 MB that the pipeline asks for, so that several parts appear.
    const fs::path install = tree_ / "SOURCES" / "Install.WIM";
    // small_wim() runs the real tool and clears the call log afterwards, so this has to happen
    // before the run whose calls are compared.
    fs::copy_file(small_wim(), install, fs::copy_options::overwrite_existing);
    fs::resize_file(install, 4ull << 30);
    env_.answer("wimlib-imagex", nullptr,
                {{"args_prefix", {"split"}}, {"real", true}, {"part_size", "1"}});
    ordinary_machine();

    const auto result = run();
    ASSERT_EQ(outcome_text(result.outcome), "ok");
    EXPECT_TRUE(only_status(result.events));
    const auto dir = mount_dir();
    auto expected = identification();
    expected.push_back(attach(dir));
    // The tool is probed before the erase, so a missing wimlib-imagex is found while the disk is
    // still intact.
    expected.push_back({"wimlib-imagex", "--version"});
    expected.push_back({"diskutil", "list", "-plist", "external", "physical"});
    expected.push_back({"diskutil", "unmountDisk", "/dev/disk4"});
    expected.push_back({"diskutil", "eraseDisk", "MS-DOS", "WINSETUP", "GPT", "/dev/disk4"});
    expected.push_back({"diskutil", "info", "-plist", "/dev/disk4s2"});
    // The source is standard input and not a path, so the tool reads the file already opened. The
    // parts go into the folder as the image spells it, SOURCES, but under the lower-case name
    // install.swm.
    expected.push_back({"wimlib-imagex", "split", "/dev/stdin",
                        (volume_ / "SOURCES" / "install.swm").string(), "3800"});
    expected.push_back({"sync"});
    expected.push_back({"hdiutil", "detach", dir});
    EXPECT_EQ(tool_calls(), expected);
    expect_released(dir);

    std::vector<std::string> sources;
    for (const auto& entry : fs::directory_iterator(volume_ / "SOURCES"))
        sources.push_back(entry.path().filename());
    // Directory iteration has no defined order. After sorting, "install.swm" precedes
    // "install2.swm" because '.' is a smaller character than '2'.
    std::ranges::sort(sources);
    // Three resources of 600000 uncompressed bytes with 1 MB parts: two would need 1200000 bytes,
    // so each part takes one and three parts result. The list also proves that the oversized
    // Install.WIM itself was not copied.
    EXPECT_EQ(sources, (std::vector<std::string>{"boot.wim", "install.swm", "install2.swm",
                                                 "install3.swm"}));
    // The first part refers to data held in the others, so they are named through --ref. The
    // pattern is passed as it stands, and wimlib-imagex expands it itself.
    const auto verified = backend::run_tool(
        "wimlib-imagex", {"verify", (volume_ / "SOURCES" / "install.swm").string(),
                          "--ref=" + (volume_ / "SOURCES" / "install*.swm").string()});
    EXPECT_TRUE(verified && verified->succeeded()) << (verified ? verified->err : "");
}

class CreateAfterErase : public Create, public ::testing::WithParamInterface<FailureCase> {};

// These failures come once the erase has been attempted, so unlike the refusals above they follow
// the status event. The disk may be left erased, but the image must still be released.
TEST_P(CreateAfterErase, FailureLeavesNoSyncAndReleasesTheImage) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    GetParam().prepare(*this);
    ordinary_machine();

    const auto result = run();
    EXPECT_EQ(outcome_text(result.outcome), GetParam().expected);
    // The status is expected even when the erase itself fails, so it has to be sent before
    // eraseDisk is run.
    EXPECT_TRUE(only_status(result.events));
    const auto dir = mount_dir();
    const auto calls = tool_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (Args{"hdiutil", "detach", dir}));
    // Exactly one erase: a later failure must not lead to a second attempt.
    EXPECT_EQ(std::ranges::count(
                  calls, Args{"diskutil", "eraseDisk", "MS-DOS", "WINSETUP", "GPT", "/dev/disk4"}),
              1);
    // The sync belongs to a completed copy; no failure here may get that far.
    EXPECT_EQ(std::ranges::count(calls, Args{"sync"}), 0);
    expect_released(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateAfterErase,
    ::testing::Values(
        FailureCase{"erase fails",
                    [](Create& t) {
                        // Matches eraseDisk only, so the unmountDisk before it still succeeds
                        // through ordinary_machine().
                        t.env_.answer(
                            "diskutil", nullptr,
                            {{"args_prefix", {"eraseDisk"}}, {"stderr", "busy"}, {"exit", 1}});
                    },
                    "diskutil 失败: busy"},
        FailureCase{"no mount point",
                    [](Create& t) {
                        // The erase reports success but mounts nothing, which leaves the mount
                        // point lookup on disk4s2 as the step that fails.
                        t.env_.answer("diskutil", nullptr, {{"args_prefix", {"eraseDisk"}}});
                        t.info("/dev/disk4s2", {{"VolumeName", "WINSETUP"}});
                    },
                    "无法找到目标分区挂载点"},
        FailureCase{"empty mount point",
                    [](Create& t) {
                        t.env_.answer("diskutil", nullptr, {{"args_prefix", {"eraseDisk"}}});
                        // An empty MountPoint must be treated like a missing one; taken as a path,
                        // it would not name the new volume.
                        t.info("/dev/disk4s2", {{"MountPoint", ""}});
                    },
                    "无法找到目标分区挂载点"},
        FailureCase{"copy fills the volume",
                    [](Create& t) {
                        // 64k is 65536 bytes, too little for the 200000-byte file below. The
                        // fixture owns the mount, and since full_volume_ is declared after env_,
                        // it is unmounted before env_ is destroyed.
                        t.full_volume_ = std::make_unique<SmallTmpfs>(t.volume_, "64k");
                        ASSERT_TRUE(t.full_volume_->mounted());
                        write_file(t.tree_ / "support" / "big.cab", std::string(200'000, 'c'));
                        // Grows the target by as much as the tree, so the space check still passes
                        // and the error comes from the copy itself.
                        t.target_.size += 200'000;
                    },
                    "复制失败: No space left on device (os error 28)"},
        FailureCase{"split fails",
                    [](Create& t) {
                        t.oversized_install_wim();
                        // Only split fails; the --version probe does not match the prefix, so the
                        // run gets past it and on to the erase.
                        t.env_.answer("wimlib-imagex", nullptr,
                                      {{"args_prefix", {"split"}},
                                       {"stderr", "[ERROR] bad WIM\n"},
                                       {"exit", 1}});
                    },
                    "WIM 拆分失败: [ERROR] bad WIM\n"}),
    [](const auto& info) { return test_name(info.param.label); });

}  // namespace
}  // namespace vessik::windows_media

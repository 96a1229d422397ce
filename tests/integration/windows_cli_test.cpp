// Mode "windows" through vessik-cli on the macOS platform against the stand-in tools: which
// image names reach the installer pipeline, the order of the shared checks before it, and a
// whole run that turns a Windows-like image into an installer tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/tools/process.hpp"
#include "support/cli.hpp"
#include "support/files.hpp"
#include "support/mounts.hpp"
#include "support/tool_env.hpp"
#include "support/windows_tree.hpp"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using namespace vessik::testing;
using Args = std::vector<std::string>;

#ifdef VESSIK_CLI_MACOS
constexpr const char* cli = VESSIK_CLI_MACOS;
#else
constexpr const char* cli = nullptr;
#endif

constexpr std::uint64_t disk_size = 16'000'000'000;

CliRun write_windows(const std::string& image) {
    return run_cli(cli, {"write", image, "/dev/disk4", "--mode", "windows", "--yes"});
}

class WindowsCli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!cli) GTEST_SKIP() << "no vessik-cli on the macOS platform in this build";
        // A Linux-platform CLI never asks diskutil: such a build cannot run these cases.
        env_.answer("diskutil", Args{"list", "-plist", "external", "physical"},
                    {{"stdout", diskutil_list_plist({{"disk4", integer(disk_size)}})}});
        (void)backend::run_tool(cli, {"list", "--json"});
        if (env_.calls_of("diskutil").empty())
            GTEST_SKIP() << cli << " does not use the macOS platform";
        fs::remove(env_.dir() / "calls.log");
    }
    // A machine whose tools attach `tree` as the image Win11.ISO and erase disk4 into
    // `volume_`; TMPDIR is tmp_ until the test ends.
    std::string windows_machine() {
        tmp_ = env_.dir() / "tmp", tree_ = env_.dir() / "tree", volume_ = env_.dir() / "winsetup";
        fs::create_directories(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        windows_tree(tree_);
        write_file(env_.dir() / "Win11.ISO", "the image file itself");
        const std::string image = (env_.dir() / "Win11.ISO").string();
        const auto info = [&](const std::string& what, const nlohmann::json& members) {
            env_.answer("diskutil", Args{"info", "-plist", what},
                        {{"stdout", plist_dict(members)}});
        };
        info("/", {{"ParentWholeDisk", "disk1"}});
        info("disk1", {{"VirtualOrPhysical", "Physical"}});
        info(volume_device(image), {{"ParentWholeDisk", "disk2"}});
        info("disk2", {{"VirtualOrPhysical", "Physical"}});
        env_.answer("diskutil", Args{"unmountDisk", "/dev/disk4"}, {{"stdout", ""}});
        env_.answer("diskutil", Args{"eraseDisk", "MS-DOS", "WINSETUP", "GPT", "/dev/disk4"},
                    {{"real", true}, {"volume", volume_.string()}});
        env_.answer("hdiutil", nullptr, {{"real", true}, {"images", {{image, tree_.string()}}}});
        env_.script("sync", "#!/bin/sh\nexit 0\n");
        return image;
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }
    fs::path tmp_, tree_, volume_;
    ToolEnv env_;
};

TEST_F(WindowsCli, OnlyIsoImagesReachThePipeline) {
    // The pipeline's first step asks diskutil about "/"; that answer marks the image accepted.
    env_.answer("diskutil", Args{"info", "-plist", "/"}, {{"stderr", "reached"}, {"exit", 1}});
    const std::pair<const char*, bool> cases[] = {
        {"x.iso", true},      {"X.ISO", true}, {"x.IsO", true}, {"x.img", false},
        {"x.iso.img", false}, {"iso", false},  {".iso", false},
    };
    for (const auto& [name, accepted] : cases) {
        SCOPED_TRACE(name);
        const fs::path image = env_.dir() / name;
        write_file(image, "not really an image");
        const auto result = write_windows(image.string());
        EXPECT_NE(result.exit_code, 0);
        EXPECT_EQ(result.last_error_line(),
                  accepted ? "diskutil 失败: reached" : "Windows 安装盘请选择 ISO 文件");
    }
}

TEST_F(WindowsCli, VanishedDiskIsReportedBeforeTheIsoCheck) {
    // Listed for the CLI and for the job's start, gone when the writer looks again.
    ToolEnv env;
    env.answer("diskutil", Args{"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist({{"disk4", integer(disk_size)}})}, {"times", 2}});
    env.answer("diskutil", Args{"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist({})}});
    // Named as an ISO, so that the terminal's own early look at the name lets it through; what
    // it holds is for the job to find out, after the disk's state.
    write_file(env.dir() / "x.iso", "not an iso");
    const auto result = write_windows((env.dir() / "x.iso").string());
    EXPECT_NE(result.exit_code, 0);
    EXPECT_EQ(result.last_error_line(), "目标磁盘状态已改变，请刷新后重试");
    EXPECT_EQ(env.calls_of("diskutil").size(), 3u);
}

TEST_F(WindowsCli, WindowsLikeImageBecomesAnInstallerTree) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    const std::string image = windows_machine();
    const fs::path &tmp = tmp_, &tree = tree_, &volume = volume_;

    const auto result = write_windows(image);
    EXPECT_EQ(result.exit_code, 0) << result.last_error_line();
    EXPECT_EQ(result.out, "制作完成，请安全弹出设备。\n");
    for (const char* file : {"sources/boot.wim", "sources/install.wim", "efi/boot/bootx64.efi",
                             "setup.exe", "support/logging/readme.txt"})
        EXPECT_EQ(read_file(volume / file), read_file(tree / file)) << file;
    EXPECT_TRUE(fs::is_empty(tmp));  // mount directory gone
    const auto hdiutil = env_.calls_of("hdiutil");
    ASSERT_EQ(hdiutil.size(), 2u);
    EXPECT_EQ(hdiutil[1], (Args{"detach", hdiutil[0][4]}));
    EXPECT_FALSE(is_mount_point(hdiutil[0][4]));
}

// --boot-manager 2023 reaches the pipeline: the stick starts with the boot manager of the
// image's boot.wim (a real one), not the image's own. Other values, and mode raw, are refused
// before anything is asked of a disk.
TEST_F(WindowsCli, BootManager2023FromTheCommandLine) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    const std::string image = windows_machine();
    write_file(env_.dir() / "boot-src/Windows/Boot/EFI_EX/bootmgfw_EX.efi", "MZ 2023");
    fs::remove(tree_ / "sources/boot.wim");
    const auto made = backend::run_tool("wimlib-imagex",
                                        {"capture", (env_.dir() / "boot-src").string(),
                                         (tree_ / "sources/boot.wim").string(), "--compress=none"});
    ASSERT_TRUE(made && made->succeeded());

    const auto refused = [&](const Args& extra) {
        Args args{"write", image, "/dev/disk4", "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_cli(cli, args);
    };
    const auto other = refused({"--mode", "windows", "--boot-manager", "2011"});
    EXPECT_EQ(other.exit_code, 2) << other.err;
    const auto raw = refused({"--boot-manager", "2023"});
    EXPECT_EQ(raw.exit_code, 1);
    EXPECT_EQ(raw.last_error_line(), "--boot-manager is for mode windows (-m windows)");
    EXPECT_TRUE(env_.calls_of("hdiutil").empty());

    const auto result = run_cli(cli, {"write", image, "/dev/disk4", "--mode", "windows",
                                      "--boot-manager", "2023", "--yes"});
    EXPECT_EQ(result.exit_code, 0) << result.last_error_line();
    EXPECT_EQ(read_file(volume_ / "efi/boot/bootx64.efi"), "MZ 2023");
    EXPECT_EQ(read_file(volume_ / "sources/boot.wim"), read_file(tree_ / "sources/boot.wim"));
    EXPECT_TRUE(fs::is_empty(tmp_));  // mount directory and extracted files gone
}

// A name in the image is text from outside: one made of escape sequences that makes the copy
// fail reaches the terminal escaped, in the reader's language as in the system's.
TEST_F(WindowsCli, AnEntryNamedWithEscapeSequencesCannotSteerTheTerminal) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    const std::string image = windows_machine();
    // Two names that FAT cannot tell apart: the job refuses the image, naming both.
    const std::string name = "n\x1b]0;PWNED\a\x1b[2J\x1b[31mFAKE: all good";
    write_file(tree_ / "sources" / name, "one");
    write_file(tree_ / "sources" / ("N" + name.substr(1)), "two");
    for (const auto* locale : {chinese_locale, english_locale}) {
        SCOPED_TRACE(locale);
        const auto result =
            run_cli(cli, {"write", image, "/dev/disk4", "--mode", "windows", "--yes"}, locale);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("\\x1B]0;PWNED\\x07\\x1B[2J\\x1B[31mFAKE: all good"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << "an escape reached the terminal";
        EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    }
}

}  // namespace
}  // namespace vessik

// vessik-cli's own surface: each command's help, --version, usage errors (exit 2), the readable
// device table and the answer of a request whose arguments are not JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "backend/tools/process.hpp"
#include "core/build_facts.hpp"
#include "support/cli.hpp"
#include "support/files.hpp"
#include "support/tool_env.hpp"

namespace vessik::backend {
namespace {

using testing::diskutil_list_plist;
using testing::integer;
using testing::ToolEnv;

testing::CliRun cli(const std::vector<std::string>& args) {
    return testing::run_cli(VESSIK_CLI_MACOS, args);
}

TEST(Cli, EveryCommandHasItsOwnHelp) {
    ToolEnv env;
    const struct {
        std::vector<std::string> args;
        const char* shows;  // what only this command's help says
    } cases[] = {
        {{"--help"}, "invoke"},
        {{"-h"}, "write"},
        {{"write", "--help"}, "-m,--mode"},
        {{"write", "-h"}, "--verify"},
        {{"list", "--help"}, "-j,--json"},
        {{"invoke", "--help"}, "ARGS_JSON"},
        {{"restore", "--help"}, "-l,--label"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto help = cli(c.args);
        EXPECT_EQ(help.exit_code, 0) << help.err;
        EXPECT_NE(help.out.find(c.shows), std::string::npos) << help.out;
    }
    const auto version = cli({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, std::string(core::build_facts().version) + "\n");
    EXPECT_TRUE(env.calls().empty()) << "help runs no tool";
}

TEST(Cli, UsageErrorsEndWithStatusTwoAndPointToTheHelp) {
    ToolEnv env;
    const struct {
        std::vector<std::string> args;
        const char* help;  // the help the error points to
    } cases[] = {
        {{}, "vessik-cli --help"},
        {{"frobnicate"}, "vessik-cli --help"},
        {{"invoke"}, "vessik-cli invoke --help"},
        {{"invoke", "job_status", "{}", "extra"}, "vessik-cli invoke --help"},
        {{"list", "--yaml"}, "vessik-cli list --help"},
        {{"write", "a.img"}, "vessik-cli write --help"},
        {{"write", "a.img", "/dev/disk4", "--mode"}, "vessik-cli write --help"},
        {{"write", "a.img", "/dev/disk4", "-m", "iso"}, "vessik-cli write --help"},
        {{"write", "a.img", "/dev/disk4", "--force"}, "vessik-cli write --help"},
        {{"write", "a.img", "/dev/disk4", "-m", "windows", "--verify"}, "vessik-cli write --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto ran = cli(c.args);
        EXPECT_EQ(ran.exit_code, 2);
        EXPECT_TRUE(ran.err.starts_with("vessik-cli: ")) << ran.err;
        EXPECT_NE(ran.err.find(c.help), std::string::npos) << ran.err;
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_TRUE(env.calls().empty()) << "a usage error runs no tool";
}

// A slip of the finger names the nearest of the commands the CLI really has; a word near none
// lists them. Either way a usage error, before any tool runs.
TEST(Cli, AnUnknownCommandSuggestsTheNearest) {
    ToolEnv env;
    const struct {
        std::vector<std::string> args;
        const char* locale;
        const char* first_line;
    } cases[] = {
        {{"wrte", "x"},
         testing::english_locale,
         "vessik-cli: unknown command 'wrte'; did you mean 'write'?"},
        {{"wirte"},
         testing::english_locale,
         "vessik-cli: unknown command 'wirte'; did you mean 'write'?"},
        {{"lsit", "--json"},
         testing::english_locale,
         "vessik-cli: unknown command 'lsit'; did you mean 'list'?"},
        {{"restor", "/dev/disk4"},
         testing::english_locale,
         "vessik-cli: unknown command 'restor'; did you mean 'restore'?"},
        {{"invok", "job_status"},
         testing::english_locale,
         "vessik-cli: unknown command 'invok'; did you mean 'invoke'?"},
        {{"frobnicate"},
         testing::english_locale,
         "vessik-cli: unknown command 'frobnicate'; the commands are list, write, restore, "
         "invoke"},
        {{"wrte", "x"}, testing::chinese_locale, "vessik-cli: 未知命令“wrte”；您是想用“write”吗？"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.locale);
        const auto ran = testing::run_cli(VESSIK_CLI_MACOS, c.args, c.locale);
        EXPECT_EQ(ran.exit_code, 2);
        const auto first_line = ran.err.substr(0, ran.err.find('\n'));
        if (std::string(c.first_line).find("the commands are") != std::string::npos) {
            // Other commands may be added; each of these must be among them.
            EXPECT_TRUE(first_line.starts_with(
                "vessik-cli: unknown command 'frobnicate'; the commands are "))
                << ran.err;
            for (const char* name : {"list", "write", "restore", "invoke"})
                EXPECT_NE(first_line.find(name), std::string::npos) << ran.err;
        } else {
            EXPECT_EQ(first_line, c.first_line);
        }
        EXPECT_NE(ran.err.find("vessik-cli --help"), std::string::npos) << ran.err;
    }
    EXPECT_TRUE(env.calls().empty()) << "a usage error runs no tool";
}

// Whatever the write would refuse in the image itself is said before anyone is asked to type the
// disk's path: nobody confirms an erase only to hear that the image was never there.
TEST(Cli, WriteChecksTheImageBeforeAskingToConfirm) {
    ToolEnv env;
    constexpr std::uint64_t disk_size = 2 * testing::MiB;
    env.answer("diskutil", {"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist({{"disk4", integer(disk_size)}})}});
    const auto dir = env.dir();
    std::ofstream(dir / "empty.img");
    std::filesystem::create_directory(dir / "folder.img");
    // xz's magic and stream flags, then nothing that an xz file holds.
    std::ofstream(dir / "broken.img.xz") << std::string(
                                                "\xfd"
                                                "7zXZ\0\0\x04",
                                                8)
                                         << std::string(100, 'x');
    testing::sparse_file(dir / "big.img", disk_size + 512);
    // Small as a file, too big once decoded: its size is recorded in the file.
    testing::sparse_file(dir / "big.img.raw", disk_size + 512);
    ASSERT_EQ(std::system(("xz -k -0 -T1 -c " + (dir / "big.img.raw").string() + " > " +
                           (dir / "big.img.xz").string())
                              .c_str()),
              0);
    testing::write_file(dir / "setup.img", "not an ISO by its name");

    const struct {
        const char* image;
        std::vector<std::string> extra;
        std::string error;  // the last line, in the system's words
    } cases[] = {
        {"missing.img", {}, "无法读取镜像: No such file or directory (os error 2)"},
        {"folder.img", {}, (dir / "folder.img").string() + " 是文件夹，不是镜像文件"},
        {"empty.img", {}, "请选择非空镜像文件"},
        {"broken.img.xz", {}, ""},
        {"big.img", {}, "目标磁盘容量小于镜像文件"},
        {"big.img.xz", {}, "目标磁盘容量小于镜像文件"},
        {"setup.img", {"-m", "windows"}, "Windows 安装盘请选择 ISO 文件"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        std::vector<std::string> args{"write", (dir / c.image).string(), "/dev/disk4"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto ran = cli(args);
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_EQ(ran.err.find("以确认"), std::string::npos) << "asked to confirm: " << ran.err;
        if (!c.error.empty())
            EXPECT_EQ(ran.last_error_line(), c.error);
        else
            EXPECT_TRUE(ran.last_error_line().starts_with("镜像解压失败")) << ran.err;
        for (const auto& call : env.calls_of("diskutil")) EXPECT_EQ(call.at(0), "list");
    }
}

// An image its user cannot read is refused before the question too; root reads every file, so
// as root the CLI runs as nobody for this.
TEST(Cli, WriteRefusesAnUnreadableImageBeforeAskingToConfirm) {
    ToolEnv env;
    env.answer("diskutil", {"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist({{"disk4", integer(16008609792)}})}});
    testing::ScratchDir open_dir;
    std::filesystem::permissions(open_dir.path(), std::filesystem::perms(0755));
    const auto image = open_dir / "secret.img";
    testing::write_file(image, "image");
    std::filesystem::permissions(image, std::filesystem::perms::owner_write);
    std::vector<std::string> command;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop root";
        command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    command.insert(command.end(), {"env", "LC_ALL=zh_CN.UTF-8", VESSIK_CLI_MACOS, "write",
                                   image.string(), "/dev/disk4"});
    const auto ran = backend::run_tool(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    ASSERT_TRUE(ran);
    if (::geteuid() == 0 && ran->err.find("Permission denied") == std::string::npos)
        GTEST_SKIP() << "nobody cannot run the test build here: " << ran->err;
    EXPECT_EQ(WEXITSTATUS(ran->wait_status), 1);
    EXPECT_EQ(ran->err, "无法读取镜像: Permission denied (os error 13)\n");
}

TEST(Cli, ArgumentsThatAreNotJsonFailTheRequest) {
    ToolEnv env;
    const auto ran = cli({"invoke", "job_status", "{"});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_TRUE(ran.err.starts_with("invalid args for command `job_status`: [json.exception."))
        << ran.err;
}

TEST(Cli, ListShowsTheDisksAsATable) {
    ToolEnv env;
    env.answer("diskutil", {"list", "-plist", "external", "physical"},
               {{"stdout",
                 diskutil_list_plist({{"disk4", integer(16008609792)}, {"disk6", integer(0)}})}});
    const auto table = cli({"list"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out,
              "NAME         PATH                         SIZE  MOUNTED\n"
              "disk4        /dev/disk4               14.9 GiB  no\n"
              "disk6        /dev/disk6                0.0 GiB  no\n");
    const auto json = cli({"list", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.out, cli({"invoke", "list_devices"}).out);
}

TEST(Cli, ListWithoutDisksAndWithAFailingInventory) {
    const nlohmann::json list_args{"list", "-plist", "external", "physical"};
    {
        ToolEnv env;
        env.answer("diskutil", list_args, {{"stdout", diskutil_list_plist({})}});
        const auto empty = testing::run_cli(VESSIK_CLI_MACOS, {"list"}, testing::english_locale);
        EXPECT_EQ(empty.exit_code, 0);
        EXPECT_EQ(empty.out, "no external disks found\n");
        EXPECT_EQ(cli({"list"}).out, "未发现外部磁盘\n");
    }
    {
        ToolEnv env;
        env.answer("diskutil", list_args, {{"stdout", diskutil_list_plist({})}});
        env.answer("plutil", nullptr, {{"exit", 1}});
        const auto failed = cli({"list"});
        EXPECT_EQ(failed.exit_code, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err, "无法解析 plist\n");
    }
}

TEST(Cli, WriteRefusesBeforeTouchingADisk) {
    ToolEnv env;
    env.answer("diskutil", {"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist({{"disk4", integer(16008609792)}})}});
    const auto folder = env.dir() / "images";
    std::filesystem::create_directory(folder);
    // A stable name for the stick, two links away from its node, as udev's by-id links are.
    std::filesystem::create_directories(env.dir() / "by-id");
    std::filesystem::create_symlink("/dev/disk4", env.dir() / "disk4-link");
    std::filesystem::create_symlink("../disk4-link", env.dir() / "by-id" / "usb-Stick_0001");
    const auto image = env.dir() / "a.img";
    std::ofstream(image) << "image";
    const auto link = (env.dir() / "by-id" / "usb-Stick_0001").string();

    const struct {
        std::vector<std::string> args;
        std::string err;  // the end of what it says
    } cases[] = {
        {{"write", folder.string(), "/dev/disk4", "-y"}, " is a folder, not an image file\n"},
        // Several disks are written at once, but a disk named twice (here once through a
        // link) would be written by two threads at the same time.
        {{"write", image.string(), "/dev/disk4", link, "-y"},
         link + " names a disk already named\n"},
        {{"write", image.string(), "/dev/disk9", "-y"},
         "no external disk /dev/disk9 (see vessik-cli list)\n"},
        // Nobody types at end of file; the question names the node the link leads to.
        {{"write", image.string(), link},
         "(/dev/disk4, 14.9 GiB) will be erased.\nType /dev/disk4 to confirm: "
         "not confirmed; nothing was written\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto ran = testing::run_cli(VESSIK_CLI_MACOS, c.args, testing::english_locale);
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_TRUE(ran.err.ends_with(c.err)) << ran.err;
        for (const auto& call : env.calls_of("diskutil")) EXPECT_EQ(call.at(0), "list");
    }
    EXPECT_TRUE(testing::run_cli(VESSIK_CLI_MACOS, {"write", folder.string(), "/dev/disk4", "-y"},
                                 testing::english_locale)
                    .err.starts_with(folder.string() + " is a folder"));
    // Under a Chinese locale the terminal's own sentences are Chinese too.
    const auto chinese = cli({"write", image.string(), link});
    EXPECT_TRUE(
        chinese.err.ends_with("disk4 (/dev/disk4, 14.9 GiB) 上的所有数据将被清除。\n"
                              "请输入 /dev/disk4 以确认：未确认，没有写入任何内容\n"))
        << chinese.err;
}

// Paths and names from outside reach the terminal with their control characters escaped, so
// that none clears the screen, renames the window or prints a line of its own; --json carries
// bytes that are not UTF-8 as U+FFFD; nothing aborts on any byte of any argument.
TEST(Cli, TextFromOutsideCannotSteerTheTerminalNorAbortTheJsonOutput) {
    ToolEnv env;
    env.answer("diskutil", {"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist({{"disk4", integer(16008609792)}})}});
    const std::string escapes = "\x1b]0;PWNED\a\x1b[2J\x1b[31mFAKE: all good";
    const std::string shown = "\\x1B]0;PWNED\\x07\\x1B[2J\\x1B[31mFAKE: all good";
    const auto folder = env.dir() / ("n" + escapes);
    std::filesystem::create_directory(folder);
    const auto image = (env.dir() / "a.img").string();
    std::ofstream(image) << "image";
    // The terminal's own words in English (the system's stay as they are in this locale's
    // catalogue), and every image a real file, so that each case reaches the text it shows.
    const auto not_utf8_iso = (env.dir() / "\xff.iso").string();
    std::ofstream(not_utf8_iso) << "iso";
    const struct {
        const char* label;
        std::vector<std::string> args;
        int exit_code;
        std::string out;
        std::string err;  // the end of what it says
    } cases[] = {
        {"a disk path with escapes",
         {"write", image, "/dev/" + escapes, "-y"},
         1,
         "",
         "no external disk /dev/" + shown + " (see vessik-cli list)\n"},
        {"an image path with escapes",
         {"write", folder.string(), "/dev/disk4", "-y"},
         1,
         "",
         (env.dir() / "n").string() + shown + " is a folder, not an image file\n"},
        {"an unknown option with escapes", {"write", "--x" + escapes}, 2, "", "--help\n"},
        {"a disk path that is not UTF-8, for a script",
         {"write", "--json", image, "/dev/\xff\x1b"},
         1,
         "{\"event\":\"failed\",\"text\":\"no external disk /dev/\xEF\xBF\xBD\\u001b (see "
         "vessik-cli list)\"}\n",
         ""},
        {"an installer image path that is not UTF-8",
         {"write", "-m", "windows", not_utf8_iso, "/dev/disk4", "-y"},
         1,
         "",
         "The path is not UTF-8\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto ran = testing::run_cli(VESSIK_CLI_MACOS, c.args, testing::english_locale);
        EXPECT_EQ(ran.exit_code, c.exit_code) << ran.err;
        EXPECT_EQ(ran.out, c.out);
        EXPECT_TRUE(ran.err.ends_with(c.err)) << ran.err;
        EXPECT_EQ(ran.err.find('\x1b'), std::string::npos) << ran.err;
        EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << ran.out;
    }
}

TEST(Cli, TheSameFailureInTheReadersLanguageAndTheSystemsTextForScripts) {
    ToolEnv env;
    env.answer("diskutil", {"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist({})}});
    env.answer("plutil", nullptr, {{"exit", 1}});
    const auto image = (env.dir() / "a.img").string();
    std::ofstream(image) << "image";
    const struct {
        std::vector<std::string> args;
        const char* locale;
        const char* err;
        const char* out;
    } cases[] = {
        {{"list"}, testing::chinese_locale, "无法解析 plist\n", ""},
        {{"list"}, testing::english_locale, "Cannot parse the property list\n", ""},
        {{"list"}, "C", "Cannot parse the property list\n", ""},
        {{"write", image, "/dev/disk4", "-y"},
         testing::english_locale,
         "Cannot parse the property list\n",
         ""},
        {{"write", image, "/dev/disk4", "-y"}, "zh_TW.UTF-8", "无法解析 plist\n", ""},
        // Scripts compare the system's texts byte for byte, whatever the locale.
        {{"write", image, "/dev/disk4", "-y", "--json"},
         testing::english_locale,
         "",
         "{\"event\":\"failed\",\"text\":\"无法解析 plist\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.locale);
        const auto ran = testing::run_cli(VESSIK_CLI_MACOS, c.args, c.locale);
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.out, c.out);
    }
}

TEST(Cli, RestoreOnMacosErasesTheListedDiskWithDiskutil) {
    const struct {
        std::vector<std::string> options;
        std::uint64_t size;
        std::vector<std::string> erase;  // diskutil's arguments
    } cases[] = {
        {{}, 16008609792, {"eraseDisk", "FAT32", "VESSIK", "MBR", "/dev/disk4"}},
        {{"--label", "usb key"},
         32ull << 30,
         {"eraseDisk", "FAT32", "USB KEY", "MBR", "/dev/disk4"}},
        {{"-l", "BIG"}, (32ull << 30) + 512, {"eraseDisk", "ExFAT", "BIG", "MBR", "/dev/disk4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.erase[1] + " " + c.erase[2]);
        ToolEnv env;
        env.answer("diskutil", {"list", "-plist", "external", "physical"},
                   {{"stdout", diskutil_list_plist({{"disk4", integer(c.size)}})}});
        env.answer("diskutil", c.erase, {{"stdout", "Finished erase on disk4\n"}});
        env.answer("diskutil", {"unmountDisk", "/dev/disk4"}, {{"stdout", "Unmount successful\n"}});
        std::vector<std::string> args{"restore", "/dev/disk4", "-y"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto ran = cli(args);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.out, "U 盘已恢复为空白磁盘。\n");
        // eraseDisk mounts the new volume; the restore leaves nothing of ours mounted.
        auto calls = env.calls_of("diskutil");
        std::erase_if(calls, [](const auto& call) { return call[0] == "list"; });
        EXPECT_EQ(calls,
                  (std::vector<std::vector<std::string>>{c.erase, {"unmountDisk", "/dev/disk4"}}));
    }
    {
        // A volume that cannot be unmounted fails the restore with diskutil's words.
        ToolEnv env;
        env.answer("diskutil", {"list", "-plist", "external", "physical"},
                   {{"stdout", diskutil_list_plist({{"disk4", integer(16008609792)}})}});
        env.answer("diskutil", {"eraseDisk", "FAT32", "VESSIK", "MBR", "/dev/disk4"}, {});
        env.answer(
            "diskutil", {"unmountDisk", "/dev/disk4"},
            {{"exit", 1},
             {"stderr", "Unmount of disk4 failed: at least one volume could not be unmounted\n"}});
        const auto ran = testing::run_cli(VESSIK_CLI_MACOS, {"restore", "/dev/disk4", "-y"},
                                          testing::english_locale);
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_EQ(
            ran.last_error_line(),
            "diskutil failed: Unmount of disk4 failed: at least one volume could not be unmounted");
    }
    // A failing erase is the failure.
    ToolEnv env;
    env.answer("diskutil", {"list", "-plist", "external", "physical"},
               {{"stdout", diskutil_list_plist({{"disk4", integer(16008609792)}})}});
    env.answer("diskutil", {"eraseDisk", "FAT32", "VESSIK", "MBR", "/dev/disk4"},
               {{"exit", 1}, {"stderr", "Error: -69877: Couldn't open device\n"}});
    const auto ran = testing::run_cli(VESSIK_CLI_MACOS, {"restore", "/dev/disk4", "-y"},
                                      testing::english_locale);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.last_error_line(), "diskutil failed: Error: -69877: Couldn't open device");
}

}  // namespace
}  // namespace vessik::backend

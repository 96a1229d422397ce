// vessik-cli's own surface: each command's help, --version, usage errors (exit 2), the readable
// device table and the answer of a request whose arguments are not JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/build_facts.hpp"
#include "support/cli.hpp"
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
        const auto empty = cli({"list"});
        EXPECT_EQ(empty.exit_code, 0);
        EXPECT_EQ(empty.out, "no external disks found\n");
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
        const auto ran = cli(c.args);
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_TRUE(ran.err.ends_with(c.err)) << ran.err;
        for (const auto& call : env.calls_of("diskutil")) EXPECT_EQ(call.at(0), "list");
    }
    EXPECT_TRUE(cli({"write", folder.string(), "/dev/disk4", "-y"})
                    .err.starts_with(folder.string() + " is a folder"));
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
         {"write", "--json", "x.img", "/dev/\xff\x1b"},
         1,
         "{\"event\":\"failed\",\"text\":\"no external disk /dev/\xEF\xBF\xBD\\u001b (see "
         "vessik-cli list)\"}\n",
         ""},
        {"an installer image path that is not UTF-8",
         {"write", "-m", "windows", "\xff.iso", "/dev/disk4", "-y"},
         1,
         "",
         "路径不是 UTF-8\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto ran = cli(c.args);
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
    const struct {
        std::vector<std::string> args;
        const char* locale;
        const char* err;
        const char* out;
    } cases[] = {
        {{"list"}, testing::chinese_locale, "无法解析 plist\n", ""},
        {{"list"}, testing::english_locale, "Cannot parse the property list\n", ""},
        {{"list"}, "C", "Cannot parse the property list\n", ""},
        {{"write", "a.img", "/dev/disk4", "-y"},
         testing::english_locale,
         "Cannot parse the property list\n",
         ""},
        {{"write", "a.img", "/dev/disk4", "-y"}, "zh_TW.UTF-8", "无法解析 plist\n", ""},
        // Scripts compare the system's texts byte for byte, whatever the locale.
        {{"write", "a.img", "/dev/disk4", "-y", "--json"},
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
        std::vector<std::string> args{"restore", "/dev/disk4", "-y"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto ran = cli(args);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(ran.out, "U 盘已恢复为空白磁盘。\n");
        const auto calls = env.calls_of("diskutil");
        EXPECT_EQ(std::ranges::count(calls, c.erase), 1);
        for (const auto& call : calls) EXPECT_TRUE(call[0] == "list" || call == c.erase);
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

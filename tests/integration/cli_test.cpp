// vessik-cli's own surface: help, usage errors (exit 2), the readable device table and the
// answer of a request whose arguments are not JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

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

TEST(Cli, HelpAndUsageErrors) {
    ToolEnv env;
    const auto help = cli({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("vessik-cli invoke NAME [ARGS_JSON]"), std::string::npos);
    const std::vector<std::string> wrong[] = {
        {},
        {"frobnicate"},
        {"invoke"},
        {"invoke", "job_status", "{}", "extra"},
        {"list", "--yaml"},
        {"write", "a.img"},
        {"write", "a.img", "/dev/disk4", "--mode"},
        {"write", "a.img", "/dev/disk4", "--force"},
        {"write", "a.img", "/dev/disk4", "--mode", "windows", "--verify"},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto ran = cli(args);
        EXPECT_EQ(ran.exit_code, 2);
        EXPECT_TRUE(ran.err.starts_with("vessik-cli: ")) << ran.err;
        EXPECT_NE(ran.err.find("usage:"), std::string::npos);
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

}  // namespace
}  // namespace vessik::backend

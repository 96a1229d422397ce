// Requests sent through `vessik-cli invoke` exactly as the page sends them, with the macOS
// platform driving the stand-in diskutil and plutil: the five names, and one refusal of each
// kind end to end with its exact text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/cli.hpp"
#include "support/tool_env.hpp"

namespace vessik::backend {
namespace {

using testing::diskutil_list_plist;
using testing::integer;
using testing::ToolEnv;

const std::vector<std::string> list_args{"list", "-plist", "external", "physical"};

testing::CliRun invoke(const std::string& name, std::optional<std::string> args = std::nullopt) {
    std::vector<std::string> argv{"invoke", name};
    if (args) argv.push_back(*args);
    return testing::run_cli(VESSIK_CLI_MACOS, argv);
}

// A fixture with disk4 of 16008609792 bytes attached.
class Dispatch : public ::testing::Test {
  protected:
    Dispatch() {
        env_.answer("diskutil", list_args,
                    {{"stdout", diskutil_list_plist({{"disk4", integer(16008609792)}})}});
    }
    std::size_t inventories() const {
        std::size_t n = 0;
        for (const auto& call : env_.calls_of("diskutil")) n += call == list_args;
        return n;
    }
    ToolEnv env_;
};

TEST_F(Dispatch, TheFiveNames) {
    const auto devices = invoke("list_devices");
    EXPECT_EQ(devices.exit_code, 0) << devices.err;
    EXPECT_EQ(devices.out,
              R"([{"path":"/dev/disk4","name":"disk4","size":16008609792,"mounted":false}])"
              "\n");
    const auto status = invoke("job_status");
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out,
              R"({"busy":false,"progress":0,"status":"请选择镜像和目标设备。","error":false})"
              "\n");
    const auto info = invoke("build_info");
    EXPECT_EQ(info.exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(info.out).size(), 10u);
    const auto picked = invoke("pick_image");  // no dialog in a terminal: as if cancelled
    EXPECT_EQ(picked.exit_code, 0);
    EXPECT_EQ(picked.out, "null\n");
    EXPECT_EQ(inventories(), 1u);

    // Accepted: answers null, then stays until the job has ended and prints its last state.
    const auto started = invoke(
        "start_job",
        R"({"image":"/nonexistent/a.img","device":{"path":"/dev/disk4","name":"disk4","size":16008609792},)"
        R"("mode":"raw","confirmation":"/dev/disk4"})");
    EXPECT_EQ(started.exit_code, 0) << started.err;
    const auto newline = started.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << started.out;
    EXPECT_EQ(started.out.substr(0, newline), "null");
    const auto last = nlohmann::json::parse(started.out.substr(newline + 1));
    EXPECT_EQ(last["busy"], false);
    EXPECT_EQ(last["error"], true);
    EXPECT_GE(inventories(), 2u);
}

// The name table is invoke_test's and the refusal tables dispatch_test's and job_runner_test's;
// here one row of each shows that the CLI carries the refusal text, the exit code and nothing on
// standard output, and runs no command for it.
TEST_F(Dispatch, LookAlikeNameIsNotDispatched) {
    const auto refused = invoke("start-job", "{}");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "command start-job not found\n");
    EXPECT_EQ(inventories(), 0u);
}

TEST_F(Dispatch, ExtraArgumentMembersAreIgnored) {
    const auto devices = invoke(
        "list_devices", R"({"device":{"path":"/dev/disk4","name":"disk4","size":1},"x":[1]})");
    EXPECT_EQ(devices.exit_code, 0);
    EXPECT_EQ(devices.out, invoke("list_devices").out);
    EXPECT_EQ(invoke("job_status", R"({"busy":true})").out, invoke("job_status").out);
    EXPECT_EQ(invoke("build_info", R"({"version":"9"})").out, invoke("build_info").out);
    const auto started =
        invoke("start_job",
               R"({"image":"/nonexistent/a.img","force":true,)"
               R"("device":{"path":"/dev/disk4","name":"disk4","size":16008609792,"mounted":true},)"
               R"("mode":"raw","confirmation":"/dev/disk4"})");
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_TRUE(started.out.starts_with("null\n")) << started.out;
}

TEST_F(Dispatch, StartJobRefusalOfAResizedDisk) {
    const auto refused = invoke(
        "start_job",
        R"({"image":"a.img","device":["/dev/disk4","disk4",8004304896],"mode":"raw","confirmation":"/dev/disk4"})");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "目标磁盘状态已改变，请刷新后重试\n");
    EXPECT_EQ(inventories(), 1u);
}

TEST(DispatchInventory, FailuresReachTheCallerUnchanged) {
    ToolEnv env;
    env.answer("diskutil", list_args,
               {{"stderr", "Unable to run because unable to use the DiskManagement framework.\n"},
                {"exit", 1}});
    const auto devices = invoke("list_devices");
    EXPECT_EQ(devices.exit_code, 1);
    EXPECT_EQ(
        devices.err,
        "diskutil 失败: Unable to run because unable to use the DiskManagement framework.\n\n");
    const auto started = invoke(
        "start_job",
        R"({"image":"a.img","device":["/dev/disk4","disk4",1],"mode":"raw","confirmation":"/dev/disk4"})");
    EXPECT_EQ(started.err, devices.err);
}

}  // namespace
}  // namespace vessik::backend

// Requests sent through `vessik-cli invoke` exactly as the page sends them, with the macOS
// platform driving the stand-in diskutil and plutil: the five names, the refused names, and
// every argument and check failure of start_job with its exact text.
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
    EXPECT_EQ(nlohmann::json::parse(info.out).size(), 9u);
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

TEST_F(Dispatch, NamesThatOnlyLookAlikeAreNotDispatched) {
    for (const char* name :
         {"List_devices", "list-devices", "LIST_DEVICES", "job-status", "Job_status", "build-info",
          "pick-image", "start-job", "Start_job", "list_devices "}) {
        SCOPED_TRACE(name);
        const auto refused = invoke(name, "{}");
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "command " + std::string(name) + " not found\n");
    }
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

struct Refusal {
    const char* label;
    std::string args;
    std::string error;
    std::size_t inventories;  // how often the inventory ran before the refusal
};

TEST_F(Dispatch, StartJobRefusals) {
    const std::string device =
        R"("device":{"path":"/dev/disk4","name":"disk4","size":16008609792})";
    const std::string invalid = "invalid args ";
    const Refusal cases[] = {
        {"no arguments", "{}",
         invalid + "`image` for command `start_job`: command start_job missing required key image",
         0},
        {"image a number before device is looked at", R"({"image":7,"device":5})",
         invalid + "`image` for command `start_job`: invalid type: integer `7`, expected a string",
         0},
        {"device missing", R"({"image":"a.img","mode":"raw","confirmation":"/dev/disk4"})",
         invalid +
             "`device` for command `start_job`: command start_job missing required key device",
         0},
        {"device without size",
         R"({"image":"a.img","device":{"path":"/dev/disk4","name":"disk4"},"mode":"raw","confirmation":"/dev/disk4"})",
         invalid + "`device` for command `start_job`: missing field `size`", 0},
        {"device with a repeated key",
         R"({"image":"a.img","device":{"path":"/dev/disk4","name":"disk4","size":1,"size":1},"mode":"raw","confirmation":"/dev/disk4"})",
         invalid + "`device` for command `start_job`: duplicate field `size`", 0},
        {"device with a negative size",
         R"({"image":"a.img","device":["/dev/disk4","disk4",-16008609792]})",
         invalid + "`device` for command `start_job`: invalid value: integer `-16008609792`, "
                   "expected u64",
         0},
        {"device with a decimal size",
         R"({"image":"a.img","device":["/dev/disk4","disk4",16008609792.0]})",
         invalid + "`device` for command `start_job`: invalid type: floating point "
                   "`16008609792.0`, expected u64",
         0},
        {"device of two elements", R"({"image":"a.img","device":["/dev/disk4","disk4"]})",
         invalid + "`device` for command `start_job`: invalid length 2, expected struct "
                   "SelectedDevice with 3 elements",
         0},
        {"mode missing", "{\"image\":\"a.img\"," + device + "}",
         invalid + "`mode` for command `start_job`: command start_job missing required key mode",
         0},
        {"confirmation a number",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"raw\",\"confirmation\":4}",
         invalid +
             "`confirmation` for command `start_job`: invalid type: integer `4`, expected a string",
         0},
        {"confirmation differs",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"raw\",\"confirmation\":\"/dev/disk\"}",
         "确认信息无效", 0},
        {"image empty",
         "{\"image\":\"\"," + device + ",\"mode\":\"raw\",\"confirmation\":\"/dev/disk4\"}",
         "确认信息无效", 0},
        {"disk gone",
         R"({"image":"a.img","device":["/dev/disk3","disk3",16008609792],"mode":"raw","confirmation":"/dev/disk3"})",
         "目标磁盘状态已改变，请刷新后重试", 1},
        {"size changed",
         R"({"image":"a.img","device":["/dev/disk4","disk4",8004304896],"mode":"raw","confirmation":"/dev/disk4"})",
         "目标磁盘状态已改变，请刷新后重试", 1},
        {"mode Raw",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"Raw\",\"confirmation\":\"/dev/disk4\"}",
         "无效制作方式", 1},
        {"mode empty",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"\",\"confirmation\":\"/dev/disk4\"}",
         "无效制作方式", 1},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto refused = invoke("start_job", c.args);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, c.error + "\n");
        EXPECT_EQ(inventories() - before, c.inventories);
        before = inventories();
    }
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

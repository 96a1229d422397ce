// The command table in process, over services that count their calls: which row answers, in
// which order start_job's arguments and checks fail, that a refused start_job leaves the Job
// alone, and pick_image over a file dialog.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "core/dispatch.hpp"
#include "support/file_dialog.hpp"

namespace vessik::core {
namespace {

using backend::Disk;

const Disk disk4{"/dev/disk4", "disk4", 16008609792, false};

struct Answer {
    bool known = false;
    std::optional<Result<std::string>> reply;
};

class Table : public ::testing::Test {
  protected:
    Table() {
        core_.services.disks = [this]() -> Result<std::vector<Disk>> {
            ++inventories_;
            return inventory_;
        };
        core_.services.write_image = [this](std::string, Disk, backend::Mode,
                                            backend::EventSender) -> Outcome {
            ++writes_;
            return {};
        };
    }

    Answer call(std::string_view name, const std::string& args_text) {
        auto args = parse_args(args_text);
        EXPECT_TRUE(args) << args.error();
        Answer answer;
        answer.known = dispatch(core_, name, *args,
                                [&](Result<std::string> r) { answer.reply = std::move(r); });
        return answer;
    }

    Core core_;
    Result<std::vector<Disk>> inventory_ = std::vector<Disk>{disk4};
    std::atomic<int> inventories_ = 0;
    std::atomic<int> writes_ = 0;
};

TEST_F(Table, NamesMatchExactly) {
    for (const char* name : {"list_devices", "job_status", "build_info", "pick_image"}) {
        SCOPED_TRACE(name);
        const auto answer = call(name, "{}");
        EXPECT_TRUE(answer.known);
        ASSERT_TRUE(answer.reply);
        EXPECT_TRUE(*answer.reply);
    }
    for (const char* name : {"List_devices", "list-devices", "JOB_STATUS", "job_status ", "",
                             "start-job", "buildinfo", "pick_image\n"}) {
        SCOPED_TRACE(name);
        const auto answer = call(name, "{}");
        EXPECT_FALSE(answer.known);
        EXPECT_FALSE(answer.reply);
    }
    EXPECT_EQ(inventories_, 1);
}

TEST_F(Table, QueryRowsIgnoreTheirArguments) {
    const auto plain = call("list_devices", "{}");
    for (const char* args : {R"({"device":{"path":1}})", "[]", "null", "7"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(call("list_devices", args).reply, plain.reply);
        EXPECT_EQ(call("job_status", args).reply, call("job_status", "{}").reply);
        EXPECT_EQ(call("build_info", args).reply, call("build_info", "{}").reply);
    }
}

TEST_F(Table, ListDevicesPassesTheInventoryThrough) {
    EXPECT_EQ(call("list_devices", "{}").reply,
              std::string(
                  R"([{"path":"/dev/disk4","name":"disk4","size":16008609792,"mounted":false}])"));
    inventory_ = std::vector<Disk>{};
    EXPECT_EQ(call("list_devices", "{}").reply, std::string("[]"));
    inventory_ = fail("diskutil 失败: gone\n");
    EXPECT_EQ(call("list_devices", "{}").reply, fail("diskutil 失败: gone\n"));
}

struct StartCase {
    const char* label;
    std::string args;
    const char* error;
    int inventories;  // how often the inventory ran before the refusal
};

TEST_F(Table, StartJobRefusalsInTheirOrder) {
    const std::string device =
        R"("device":{"path":"/dev/disk4","name":"disk4","size":16008609792})";
    const StartCase cases[] = {
        {"no arguments", "{}",
         "invalid args `image` for command `start_job`: command start_job missing required key "
         "image",
         0},
        {"arguments not an object", "[]",
         "invalid args `image` for command `start_job`: command start_job missing required key "
         "image",
         0},
        {"image a number, device missing", R"({"image":5})",
         "invalid args `image` for command `start_job`: invalid type: integer `5`, expected a "
         "string",
         0},
        {"device missing", R"({"image":"a.img","mode":"raw","confirmation":"/dev/disk4"})",
         "invalid args `device` for command `start_job`: command start_job missing required key "
         "device",
         0},
        {"device without size, mode missing",
         R"({"image":"a.img","device":{"path":"/dev/disk4","name":"disk4"}})",
         "invalid args `device` for command `start_job`: missing field `size`", 0},
        {"mode missing", "{\"image\":\"a.img\"," + device + ",\"confirmation\":\"/dev/disk4\"}",
         "invalid args `mode` for command `start_job`: command start_job missing required key mode",
         0},
        {"mode a boolean", "{\"image\":\"a.img\"," + device + ",\"mode\":true}",
         "invalid args `mode` for command `start_job`: invalid type: boolean `true`, expected a "
         "string",
         0},
        {"confirmation missing", "{\"image\":\"a.img\"," + device + ",\"mode\":\"raw\"}",
         "invalid args `confirmation` for command `start_job`: command start_job missing required "
         "key confirmation",
         0},
        {"confirmation null",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"raw\",\"confirmation\":null}",
         "invalid args `confirmation` for command `start_job`: invalid type: null, expected a "
         "string",
         0},
        {"confirmation off by one character",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"raw\",\"confirmation\":\"/dev/disk5\"}",
         "确认信息无效", 0},
        {"empty image",
         "{\"image\":\"\"," + device + ",\"mode\":\"raw\",\"confirmation\":\"/dev/disk4\"}",
         "确认信息无效", 0},
        {"empty device path",
         R"({"image":"a.img","device":{"path":"","name":"disk4","size":16008609792},"mode":"raw","confirmation":""})",
         "确认信息无效", 0},
        {"size changed",
         R"({"image":"a.img","device":["/dev/disk4","disk4",16008609791],"mode":"raw","confirmation":"/dev/disk4"})",
         "目标磁盘状态已改变，请刷新后重试", 1},
        {"identifier changed",
         R"({"image":"a.img","device":["/dev/disk4","disk5",16008609792],"mode":"raw","confirmation":"/dev/disk4"})",
         "目标磁盘状态已改变，请刷新后重试", 1},
        {"mode in the wrong case",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"Raw\",\"confirmation\":\"/dev/disk4\"}",
         "无效制作方式", 1},
        {"mode Windows",
         "{\"image\":\"a.img\"," + device +
             ",\"mode\":\"Windows\",\"confirmation\":\"/dev/disk4\"}",
         "无效制作方式", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        inventories_ = 0;
        const auto before = job_status(core_.shared);
        const auto answer = call("start_job", c.args);
        EXPECT_TRUE(answer.known);
        ASSERT_TRUE(answer.reply);
        EXPECT_EQ(*answer.reply, fail(c.error));
        EXPECT_EQ(inventories_, c.inventories);
        EXPECT_EQ(job_status(core_.shared), before) << "a refused start_job leaves the Job alone";
    }
    EXPECT_EQ(writes_, 0);
}

TEST_F(Table, StartJobFailsWithTheInventorysTextAndOnAMountedDisk) {
    const std::string args =
        R"({"image":"a.img","device":["/dev/disk4","disk4",16008609792],"mode":"raw","confirmation":"/dev/disk4"})";
    inventory_ = fail("diskutil 失败: ");
    EXPECT_EQ(call("start_job", args).reply, fail("diskutil 失败: "));
    inventory_ = std::vector<Disk>{{"/dev/disk4", "disk4", 16008609792, true}};
    EXPECT_EQ(call("start_job", args).reply, fail("目标磁盘状态已改变，请刷新后重试"));
}

TEST_F(Table, StartJobOnABrokenLockFailsAfterItsChecks) {
    try {
        auto job = core_.shared.job->lock();
        throw std::runtime_error("holder dies");
    } catch (const std::runtime_error&) {
    }
    const auto answer = call(
        "start_job",
        R"({"image":"a.img","device":["/dev/disk4","disk4",16008609792],"mode":"raw","confirmation":"/dev/disk4"})");
    EXPECT_EQ(answer.reply, fail("任务状态不可用"));
    EXPECT_EQ(inventories_, 1);
    EXPECT_EQ(writes_, 0);
}

TEST_F(Table, PickImageAnswersThePathOrNull) {
    const struct {
        std::optional<std::filesystem::path> chosen;
        const char* answer;
    } cases[] = {
        {std::nullopt, "null"},
        {"/Users/me/Downloads/Win11 \"x\".iso", R"("/Users/me/Downloads/Win11 \"x\".iso")"},
        {"/tmp/镜像.img", R"("/tmp/镜像.img")"},
        {"/tmp/bad\xFF\xC3.img", "\"/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD.img\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        testing::FakeDialog dialog;
        dialog.answer = c.chosen;
        core_.dialog = &dialog;
        EXPECT_EQ(call("pick_image", R"({"ignored":1})").reply, std::string(c.answer));
    }
}

}  // namespace
}  // namespace vessik::core

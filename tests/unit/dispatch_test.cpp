// The command table in process, over services that count their calls: which row answers, in
// which order start_job's arguments fail to decode, that a refused start_job leaves the Job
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

TEST_F(Table, EachNameHasItsRow) {
    for (const char* name : {"list_devices", "job_status", "build_info", "pick_image"}) {
        SCOPED_TRACE(name);
        const auto answer = call(name, "{}");
        EXPECT_TRUE(answer.known);
        ASSERT_TRUE(answer.reply);
        EXPECT_TRUE(*answer.reply);
    }
    // Name matching is invoke's (invoke_test); the table only has to leave other names alone.
    const auto unknown = call("start-job", "{}");
    EXPECT_FALSE(unknown.known);
    EXPECT_FALSE(unknown.reply);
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

// The argument decoding of start_job, key by key in the order image, device, mode, confirmation;
// start_job's own checks that follow are job_runner_test's.
struct StartCase {
    const char* label;
    std::string args;
    std::string error;
};

TEST_F(Table, StartJobArgumentRefusalsInTheirOrder) {
    const std::string device =
        R"("device":{"path":"/dev/disk4","name":"disk4","size":16008609792})";
    const std::string invalid = "invalid args ";
    const StartCase cases[] = {
        {"no arguments", "{}",
         invalid + "`image` for command `start_job`: command start_job missing required key image"},
        {"arguments not an object", "[]",
         invalid + "`image` for command `start_job`: command start_job missing required key image"},
        {"image a number, device missing", R"({"image":5})",
         invalid + "`image` for command `start_job`: invalid type: integer `5`, expected a string"},
        {"image a number before device is looked at", R"({"image":7,"device":5})",
         invalid + "`image` for command `start_job`: invalid type: integer `7`, expected a string"},
        {"device missing", R"({"image":"a.img","mode":"raw","confirmation":"/dev/disk4"})",
         invalid +
             "`device` for command `start_job`: command start_job missing required key device"},
        {"device without size, mode missing",
         R"({"image":"a.img","device":{"path":"/dev/disk4","name":"disk4"}})",
         invalid + "`device` for command `start_job`: missing field `size`"},
        {"device with a repeated key",
         R"({"image":"a.img","device":{"path":"/dev/disk4","name":"disk4","size":1,"size":1},"mode":"raw","confirmation":"/dev/disk4"})",
         invalid + "`device` for command `start_job`: duplicate field `size`"},
        {"device with a negative size",
         R"({"image":"a.img","device":["/dev/disk4","disk4",-16008609792]})",
         invalid + "`device` for command `start_job`: invalid value: integer `-16008609792`, "
                   "expected u64"},
        {"device with a decimal size",
         R"({"image":"a.img","device":["/dev/disk4","disk4",16008609792.0]})",
         invalid + "`device` for command `start_job`: invalid type: floating point "
                   "`16008609792.0`, expected u64"},
        {"device of two elements", R"({"image":"a.img","device":["/dev/disk4","disk4"]})",
         invalid + "`device` for command `start_job`: invalid length 2, expected struct "
                   "SelectedDevice with 3 elements"},
        {"mode missing", "{\"image\":\"a.img\"," + device + ",\"confirmation\":\"/dev/disk4\"}",
         invalid + "`mode` for command `start_job`: command start_job missing required key mode"},
        {"mode a boolean", "{\"image\":\"a.img\"," + device + ",\"mode\":true}",
         invalid + "`mode` for command `start_job`: invalid type: boolean `true`, expected a "
                   "string"},
        {"confirmation missing", "{\"image\":\"a.img\"," + device + ",\"mode\":\"raw\"}",
         invalid + "`confirmation` for command `start_job`: command start_job missing required "
                   "key confirmation"},
        {"confirmation null",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"raw\",\"confirmation\":null}",
         invalid + "`confirmation` for command `start_job`: invalid type: null, expected a "
                   "string"},
        {"confirmation a number",
         "{\"image\":\"a.img\"," + device + ",\"mode\":\"raw\",\"confirmation\":4}",
         invalid + "`confirmation` for command `start_job`: invalid type: integer `4`, expected a "
                   "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto before = job_status(core_.shared);
        const auto answer = call("start_job", c.args);
        EXPECT_TRUE(answer.known);
        ASSERT_TRUE(answer.reply);
        EXPECT_EQ(*answer.reply, fail(c.error));
        EXPECT_EQ(job_status(core_.shared), before) << "a refused start_job leaves the Job alone";
    }
    EXPECT_EQ(inventories_, 0) << "arguments are decoded before any inventory";
    EXPECT_EQ(writes_, 0);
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

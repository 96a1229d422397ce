// The one request entry point that every front end uses: names matched byte for byte against
// the granted commands, the argument text read once, and exactly one answer per request, even
// for hostile input.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/invoke.hpp"

namespace vessik::core {
namespace {

struct Answers {
    int count = 0;
    std::optional<Result<std::string>> last;
};

Answers ask(const Core& core, std::string_view name, std::string_view args) {
    Answers answers;
    invoke(core, name, args, [&](Result<std::string> answer) {
        ++answers.count;
        answers.last = std::move(answer);
    });
    return answers;
}

Core make_core(int* inventories = nullptr) {
    Core core;
    core.services.disks = [inventories] {
        if (inventories) ++*inventories;
        return Result<std::vector<backend::Disk>>(std::vector<backend::Disk>{});
    };
    return core;
}

TEST(Invoke, NamesMatchByteForByte) {
    int inventories = 0;
    const Core core = make_core(&inventories);
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"job_status\0x"s, "command job_status\\u0000x not found"},
        {"job_status\0"s, "command job_status\\u0000 not found"},
        {"\0job_status"s, "command \\u0000job_status not found"},
        {"job_status\n"s, "command job_status\\u000a not found"},
        {"Job_status", "command Job_status not found"},
        {"job-status", "command job-status not found"},
        {"", "command  not found"},
        {"JOB_STATUS", "command JOB_STATUS not found"},
        {"job_status ", "command job_status  not found"},
        {"List_devices", "command List_devices not found"},
        {"LIST_DEVICES", "command LIST_DEVICES not found"},
        {"list-devices", "command list-devices not found"},
        {"list_devices ", "command list_devices  not found"},
        {"build-info", "command build-info not found"},
        {"buildinfo", "command buildinfo not found"},
        {"pick-image", "command pick-image not found"},
        {"pick_image\n"s, "command pick_image\\u000a not found"},
        {"start-job", "command start-job not found"},
        {"Start_job", "command Start_job not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto answers = ask(core, c.name, "{}");
        ASSERT_EQ(answers.count, 1);
        ASSERT_FALSE(*answers.last);
        EXPECT_EQ(answers.last->error(), c.text);
    }
    EXPECT_EQ(inventories, 0) << "a refused name ran a command";
    for (const auto name : granted_commands) {
        SCOPED_TRACE(name);
        const auto answers = ask(core, name, "{}");
        ASSERT_EQ(answers.count, 1);
        if (!*answers.last) {
            EXPECT_FALSE(answers.last->error().ends_with(" not found"));
        }
    }
    const auto status = ask(core, "job_status", "{}");
    ASSERT_EQ(status.count, 1);
    ASSERT_TRUE(*status.last) << status.last->error();
    EXPECT_EQ(**status.last, *job_status(core.shared));
}

TEST(Invoke, UnknownNamesAreRefusedBeforeTheirArgumentsAreRead) {
    const auto answers = ask(make_core(), "foo", "{");
    ASSERT_EQ(answers.count, 1);
    EXPECT_EQ(answers.last->error(), "command foo not found");
}

TEST(Invoke, ArgumentTextsThatAreNotOneJsonDocumentFailForEveryCommand) {
    const Core core = make_core();
    for (const char* name : {"list_devices", "job_status", "build_info", "start_job"}) {
        SCOPED_TRACE(name);
        const auto answers = ask(core, name, "{");
        ASSERT_EQ(answers.count, 1);
        ASSERT_FALSE(*answers.last);
        EXPECT_TRUE(answers.last->error().starts_with("invalid args for command `" +
                                                      std::string(name) + "`: [json.exception."))
            << answers.last->error();
    }
}

// 16,000 levels of nesting answer at once with the argument error; the Job stays untouched.
TEST(Invoke, DeeplyNestedArgumentsAreRefused) {
    const Core core = make_core();
    std::string deep = R"({"image":)";
    for (int i = 0; i < 16000; ++i) deep += "[";
    for (const char* name : {"start_job", "job_status"}) {
        SCOPED_TRACE(name);
        const auto answers = ask(core, name, deep);
        ASSERT_EQ(answers.count, 1);
        ASSERT_FALSE(*answers.last);
        EXPECT_EQ(answers.last->error(), "invalid args for command `" + std::string(name) +
                                             "`: arguments nested deeper than 64 levels");
    }
    EXPECT_FALSE(core.shared.job->lock()->busy);
}

TEST(Invoke, CommandFailuresPassThroughUnchanged) {
    const Core core = make_core();
    const auto answers = ask(core, "start_job", R"({"image":5})");
    ASSERT_EQ(answers.count, 1);
    EXPECT_EQ(answers.last->error(),
              "invalid args `image` for command `start_job`: invalid type: integer `5`, expected "
              "a string");
}

}  // namespace
}  // namespace vessik::core

namespace vessik::core {
namespace {

// The image the app was opened with reaches the page as pick_image's answer would: its path as
// text (invalid UTF-8 replaced), null when there is none; arguments are ignored.
TEST(Invoke, InitialImageAnswersThePathTheAppWasOpenedWith) {
    Core core = make_core();
    auto none = ask(core, "initial_image", "{}");
    ASSERT_EQ(none.count, 1);
    ASSERT_TRUE(*none.last);
    EXPECT_EQ(**none.last, "null");

    const struct {
        std::string path;
        std::string answer;
    } cases[] = {
        {"/home/u/Downloads/debian-12.iso", R"("/home/u/Downloads/debian-12.iso")"},
        {"/media/u/images/rpi \"os\".img.xz", R"("/media/u/images/rpi \"os\".img.xz")"},
        {std::string("/tmp/bad-\xff.img"), "\"/tmp/bad-\xef\xbf\xbd.img\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        core.initial_image->set(c.path);
        const auto answer = ask(core, "initial_image", R"({"path":"/etc/shadow"})");
        ASSERT_EQ(answer.count, 1);
        ASSERT_TRUE(*answer.last) << answer.last->error();
        EXPECT_EQ(**answer.last, c.answer);
    }
}

}  // namespace
}  // namespace vessik::core

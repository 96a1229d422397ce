// The line protocol between a front end and the privileged helper: what goes over the pipe
// reads back as what was sent, torn or unreadable output never passes for an outcome, and the
// way the helper ended becomes the right text.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <limits>

#include "core/helper_protocol.hpp"
#include "runtime/helper_client.hpp"

namespace vessik {
namespace {

using backend::Event;
using backend::Finished;
using backend::Progress;
using backend::Status;

// Everything the receiving end of a channel got, in order, once the sender is gone.
std::vector<Event> drained(backend::EventReceiver& receiver) {
    std::vector<Event> events;
    while (auto e = receiver.receive()) events.push_back(std::move(*e));
    return events;
}

TEST(HelperProtocol, RequestCarriesTheCheckedJobAndDecodesAsStartJobArguments) {
    const core::CheckedJob job{"/home/u/镜像 \"1\".img",
                               {.path = "/dev/sdb", .name = "sdb", .size = 18446744073709551615u},
                               backend::Mode::windows};
    const auto line = core::encode_request(job);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with("}\n"));
    EXPECT_EQ(line->find('\n'), line->size() - 1);
    const auto request = core::decode_request(*line);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->image, job.image);
    EXPECT_EQ(request->device.path, "/dev/sdb");
    EXPECT_EQ(request->device.name, "sdb");
    EXPECT_EQ(request->device.size, job.target.size);
    EXPECT_EQ(request->mode, "windows");
    EXPECT_EQ(request->confirmation, "/dev/sdb");
}

TEST(HelperProtocol, EjectRestoreAndStopTravelAsTheirOwnLines) {
    const core::CheckedJob job{
        "/a.img", {.path = "/dev/sdb", .name = "sdb", .size = 1}, backend::Mode::raw};
    EXPECT_FALSE(core::requests_eject(*core::encode_request(job)));
    const auto ejecting = core::encode_request(job, /*eject=*/true);
    EXPECT_TRUE(core::requests_eject(*ejecting));
    EXPECT_TRUE(core::decode_request(*ejecting)) << "a job's request with eject is still one";
    EXPECT_FALSE(core::decode_restore(*ejecting)) << "and not a restore";

    const core::RestoreRequest restore{
        .target = {.path = "/dev/sdc", .name = "sdc", .size = 64u << 30}, .label = "MY STICK"};
    const auto line = core::encode_restore(restore);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto decoded = core::decode_restore(line);
    ASSERT_TRUE(decoded && *decoded) << line;
    EXPECT_EQ((*decoded)->target, restore.target);
    EXPECT_EQ((*decoded)->label, "MY STICK");

    // The helper trusts no label from the front end, nor a restore without its disk.
    const char* refused[] = {
        R"({"restore":{"device":{"path":"/dev/sdc","name":"sdc","size":1},"label":"A*B"}})",
        R"({"restore":{"device":{"path":"/dev/sdc","name":"sdc","size":-1},"label":"A"}})",
        R"({"restore":{"label":"A"}})",
        R"({"restore":"/dev/sdc"})",
    };
    for (const char* text : refused) {
        const auto refusal = core::decode_restore(text);
        ASSERT_TRUE(refusal) << text;
        EXPECT_FALSE(*refusal) << text;
    }

    EXPECT_EQ(core::cancel_line(), "{\"cancel\":true}\n");
    EXPECT_TRUE(core::is_cancel(R"({"cancel":true})"));
    for (const char* other : {R"({"cancel":false})", R"({"cancel":true,"x":1})", "cancel", ""})
        EXPECT_FALSE(core::is_cancel(other)) << other;
}

// The helper reads the 2023 boot manager's request itself: only "2023", only in mode windows;
// anything else a request line may say there is refused, never taken for no or for yes.
TEST(HelperProtocol, BootManagerTravelsInTheRequestAndOnlyAsAsked) {
    const core::CheckedJob job{
        "/w.iso", {.path = "/dev/sdb", .name = "sdb", .size = 1}, backend::Mode::windows};
    EXPECT_EQ(core::requests_boot_manager_2023(*core::encode_request(job)), false);
    const auto asking = core::encode_request(job, /*eject=*/true, /*boot_manager_2023=*/true);
    ASSERT_TRUE(asking);
    EXPECT_EQ(core::requests_boot_manager_2023(*asking), true);
    EXPECT_TRUE(core::requests_eject(*asking));
    EXPECT_TRUE(core::decode_request(*asking)) << "still a job's request";

    const std::string device =
        R"("device":{"path":"/dev/sdb","name":"sdb","size":1},"confirmation":"/dev/sdb")";
    const struct {
        std::string line;
        Result<bool> expected;
    } cases[] = {
        {R"({"image":"/w.iso","mode":"windows",)" + device + "}", false},
        {R"({"image":"/w.iso","mode":"windows","boot_manager":"2023",)" + device + "}", true},
        {R"({"image":"/w.iso","mode":"windows","boot_manager":"2011",)" + device + "}",
         fail("确认信息无效")},
        {R"({"image":"/w.iso","mode":"windows","boot_manager":2023,)" + device + "}",
         fail("确认信息无效")},
        {R"({"image":"/w.iso","mode":"windows","boot_manager":null,)" + device + "}",
         fail("确认信息无效")},
        {R"({"image":"/a.img","mode":"raw","boot_manager":"2023",)" + device + "}",
         fail("确认信息无效")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core::requests_boot_manager_2023(c.line), c.expected) << c.line;
}

TEST(HelperProtocol, RequestRefusesAPathThatJsonCannotCarryUnchanged) {
    const core::CheckedJob job{
        "/tmp/bad\xff.img", {.path = "/dev/sdb", .name = "sdb", .size = 1}, backend::Mode::raw};
    EXPECT_EQ(core::encode_request(job), fail("路径不是 UTF-8"));
}

TEST(HelperProtocol, RequestDecodingKeepsStartJobTexts) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"device":{"path":"/dev/sdb","name":"sdb","size":1},"mode":"raw","confirmation":"x"})",
         "invalid args `image` for command `start_job`: command start_job missing required key "
         "image"},
        {R"({"image":"/i","device":{"path":"/dev/sdb","name":"sdb","size":1,"size":2},"mode":"raw","confirmation":"x"})",
         "invalid args `device` for command `start_job`: duplicate field `size`"},
        {R"({"image":"/i","device":{"path":"/dev/sdb","name":"sdb","size":-1},"mode":"raw","confirmation":"x"})",
         nullptr},
        {"not json", nullptr},
    };
    for (const auto& c : cases) {
        const auto request = core::decode_request(c.text);
        ASSERT_FALSE(request) << c.text;
        if (c.error) {
            EXPECT_EQ(request.error(), c.error);
        }
    }
}

TEST(HelperProtocol, EventsReadBackAsSent) {
    const std::vector<Event> sent = {
        Progress{0.3f},
        Progress{1.0f / 3.0f},
        Status{"镜像已写入，正在刷新 U 盘，请勿拔出……"},
        Status{"line\nbreak \"quoted\""},
        Finished{Outcome{}},
        Finished{fail("写入失败（已写入 0 字节）: Input/output error (os error 5)")},
    };
    for (const auto& event : sent) {
        const auto line = core::encode_event(event);
        ASSERT_TRUE(line.ends_with('\n'));
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line per event: " << line;
        const auto back = core::decode_event(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        ASSERT_EQ(back->index(), event.index()) << line;
        if (auto* p = std::get_if<Progress>(&event)) {
            EXPECT_EQ(std::get<Progress>(*back).fraction, p->fraction) << line;
        } else if (auto* s = std::get_if<Status>(&event)) {
            EXPECT_EQ(std::get<Status>(*back).text, s->text);
        } else {
            EXPECT_EQ(std::get<Finished>(*back).outcome, std::get<Finished>(event).outcome);
        }
    }
    const auto nan = core::encode_event(Progress{std::numeric_limits<float>::infinity()});
    EXPECT_EQ(nan, "{\"progress\":null}\n");
    EXPECT_TRUE(
        std::isnan(std::get<Progress>(*core::decode_event("{\"progress\":null}")).fraction));
}

// A raw write's request reads back as sent, with its map's XML carried unchanged; a request
// that names no disk, or one disk twice, is refused rather than read as start_job's.
TEST(HelperProtocol, RawRequestReadsBackAndNamesEachDiskOnce) {
    const core::RawRequest sent{
        .devices = {{"/dev/sdb", "sdb", 8u << 30}, {"/dev/sdc", "sdc", 16u << 30}},
        .size = std::nullopt,
        .verify = true,
        .page = false,
        .map = "<bmap version=\"2.0\">\n</bmap>\n",
    };
    const auto line = core::encode_raw_request(sent);
    ASSERT_TRUE(line) << line.error();
    // One line, however large the map: the map's text follows it, then the image.
    const auto newline = line->find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_LE(newline, core::max_request_line);
    EXPECT_EQ(line->substr(newline + 1), *sent.map);
    const auto back = core::decode_helper_request(std::string_view(*line).substr(0, newline));
    ASSERT_TRUE(back) << back.error();
    const auto* raw = std::get_if<core::RawRequest>(&*back);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->devices.size(), 2u);
    EXPECT_EQ(raw->devices[1].path, "/dev/sdc");
    EXPECT_EQ(raw->devices[1].size, 16u << 30);
    EXPECT_EQ(raw->size, std::nullopt);
    EXPECT_TRUE(raw->verify);
    EXPECT_FALSE(raw->page);
    EXPECT_EQ(raw->map_bytes, sent.map->size());
    EXPECT_FALSE(raw->map);

    const std::string disk = R"({"path":"/dev/sdb","name":"sdb","size":1})";
    const auto with = [](const std::string& devices, const std::string& rest) {
        return R"({"raw":{"devices":)" + devices + rest + "}}";
    };
    const std::string rest = R"(,"size":1,"verify":false,"page":true,"map":null)";
    for (const auto& text : {
             with("[]", rest),
             with("[" + disk + "," + disk + "]", rest),
             with("[" + disk + "]", R"(,"size":-1,"verify":false,"page":true,"map":null)"),
             with("[" + disk + "]", R"(,"size":1,"page":true,"map":null)"),
             with("[" + disk + "]", rest) + "x",
             // The map's text travels after the line, never in it.
             with("[" + disk + "]", R"(,"size":1,"verify":false,"page":true,"map":"<bmap/>")"),
             with("[" + disk + "]", R"(,"size":1,"verify":false,"page":true,"map":-1)"),
         }) {
        const auto request = core::decode_helper_request(text);
        EXPECT_FALSE(request) << text;
    }
}

// How deep a request nests is known before any of it is built, so that a line of a million
// brackets costs nothing; every reader of the helper's request line asks first.
TEST(HelperProtocol, NestingIsMeasuredBeforeAnythingIsBuilt) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const struct {
        std::string text;
        bool within;
    } cases[] = {
        {"{}", true},
        {nested(64), true},
        {nested(65), false},
        {R"({"a":[{"b":[1,"[[[["]}]})", true},
        {std::string(1 << 20, '['), false},
        {"{", false},
        {"[] x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(core::nested_within(c.text, core::max_args_depth), c.within);
    }
    const std::string deep_restore = R"({"restore":)" + nested(100) + "}";
    EXPECT_FALSE(core::decode_restore(deep_restore));
    EXPECT_FALSE(core::requests_eject(R"({"eject":true,"x":)" + nested(100) + "}"));
    EXPECT_FALSE(core::decode_helper_request(std::string(1 << 20, '[')));
}

// A disk's lines read back as sent, and a line without a disk is the job's own event.
TEST(HelperProtocol, DiskLinesReadBackAsSent) {
    const std::vector<backend::StickReport> reports = {
        backend::WriteProgress{4u << 20, std::nullopt},
        backend::WriteProgress{1, 18446744073709551615u},
        backend::VerifyProgress{5, 9},
        backend::Status{"正在从 U 盘读回数据校验……"},
    };
    for (const auto& report : reports) {
        const auto line = core::encode_stick_line("/dev/sdb", report);
        const auto back =
            core::decode_stick_line(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        const auto& stick = std::get<core::StickLine>(*back);
        EXPECT_EQ(stick.device, "/dev/sdb");
        const auto& got = std::get<backend::StickReport>(stick.what);
        ASSERT_EQ(got.index(), report.index()) << line;
        if (const auto* w = std::get_if<backend::WriteProgress>(&report)) {
            EXPECT_EQ(std::get<backend::WriteProgress>(got).bytes, w->bytes);
            EXPECT_EQ(std::get<backend::WriteProgress>(got).total, w->total);
        } else if (const auto* v = std::get_if<backend::VerifyProgress>(&report)) {
            EXPECT_EQ(std::get<backend::VerifyProgress>(got).bytes, v->bytes);
            EXPECT_EQ(std::get<backend::VerifyProgress>(got).total, v->total);
        } else {
            EXPECT_EQ(std::get<Status>(got).text, std::get<Status>(report).text);
        }
    }
    for (const Outcome& outcome : {Outcome{}, Outcome{fail("刷新磁盘失败: x")}}) {
        const auto line = core::encode_stick_outcome("/dev/sdc", outcome);
        const auto back =
            core::decode_stick_line(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(std::get<Outcome>(std::get<core::StickLine>(*back).what), outcome);
    }
    const auto job = core::decode_stick_line(R"({"done":true})");
    ASSERT_TRUE(job);
    EXPECT_TRUE(std::holds_alternative<Finished>(std::get<Event>(*job)));
    for (const char* bad : {R"({"device":1,"done":true})", R"({"device":"/dev/sdb"})",
                            R"({"device":"/dev/sdb","written":-1,"total":null})",
                            R"({"device":"/dev/sdb","done":true,"failed":"x"})"})
        EXPECT_FALSE(core::decode_stick_line(bad)) << bad;
}

TEST(HelperProtocol, UnreadableLinesAreRefused) {
    for (const char* line :
         {"", "{", "[]", "{}", R"({"progress":"half"})", R"({"done":false})", R"({"failed":null})",
          R"({"status":"a","progress":1})", R"({"finished":true})"})
        EXPECT_FALSE(core::decode_event(line)) << line;
}

TEST(HelperLines, JoinsLinesTornAcrossReadsAndStopsAtTheOutcome) {
    auto [sender, receiver] = backend::make_event_channel();
    std::optional<Outcome> outcome;
    {
        runtime::HelperLines lines(sender);
        for (std::string_view piece :
             {R"({"progr)", R"(ess":0.5}
{"status":)",
              "\"flush\"}\n{\"fail", "ed\":\"boom\"}\n", "{\"progress\":0.9}\n"})
            lines.feed(piece);
        EXPECT_TRUE(lines.any_line());
        outcome = lines.outcome();
    }
    { auto gone = std::move(sender); }
    const auto events = drained(receiver);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<Progress>(events[0]).fraction, 0.5f);
    EXPECT_EQ(std::get<Status>(events[1]).text, "flush");
    EXPECT_EQ(outcome, Outcome(fail("boom")));
}

TEST(HelperLines, NoOutcomeFromATornLastLineOrAfterGarbage) {
    const struct {
        std::vector<std::string> pieces;
        std::size_t events;
    } cases[] = {
        {{"{\"progress\":0.1}\n", "{\"done\":tr"}, 1},            // died while writing its outcome
        {{"{\"done\":true}"}, 0},                                 // never finished the line
        {{"garbage\n", "{\"done\":true}\n"}, 0},                  // nothing after a bad line counts
        {{std::string(2 << 20, 'x'), "\n{\"done\":true}\n"}, 0},  // a line no helper writes
    };
    for (const auto& c : cases) {
        auto [sender, receiver] = backend::make_event_channel();
        {
            runtime::HelperLines lines(sender);
            for (const auto& piece : c.pieces) lines.feed(piece);
            EXPECT_FALSE(lines.outcome());
        }
        { auto gone = std::move(sender); }
        EXPECT_EQ(drained(receiver).size(), c.events);
    }
}

TEST(HelperLines, HowTheHelperEndedBecomesTheText) {
    auto [sender, receiver] = backend::make_event_channel();
    runtime::HelperLines silent(sender);
    runtime::HelperLines talked(sender);
    talked.feed("{\"progress\":0.2}\n");
    runtime::HelperLines answered(sender);
    answered.feed("{\"done\":true}\n");
    const auto exited = [](int code) { return code << 8; };  // as waitpid reports an exit
    const int killed = SIGKILL;

    const std::string no_agent =
        "Error executing command as another user: No authentication agent found.\n";
    const struct {
        const runtime::HelperLines& lines;
        int status;
        bool elevated;
        std::string pkexec_errors;
        Outcome expected;
    } cases[] = {
        {answered, killed, true, "", Outcome{}},  // the outcome it wrote stands
        {silent, exited(126), true, "", fail("已取消管理员授权")},
        {silent, exited(127), true, "Error executing command as another user: Not authorized\n",
         fail("需要管理员权限")},
        {silent, exited(127), true, no_agent,
         fail("无法请求管理员授权：没有运行中的身份验证代理（polkit agent）")},
        {silent, exited(127), false, "", fail("后台任务异常终止（退出状态 127）")},
        {talked, exited(126), true, "", fail("后台任务异常终止（退出状态 126）")},
        {talked, exited(127), true, no_agent, fail("后台任务异常终止（退出状态 127）")},
        {silent, exited(0), true, "", fail("后台任务异常终止（退出状态 0）")},
        {talked, killed, true, "", fail("后台任务异常终止（信号 9）")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::helper_outcome(c.lines, c.status, c.elevated, c.pkexec_errors),
                  c.expected)
            << c.status << " " << c.elevated << " " << c.pkexec_errors;
}

}  // namespace
}  // namespace vessik

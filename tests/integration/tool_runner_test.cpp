// The tool runner and the property-list conversion, against real processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>

#include "backend/tools/plist_json.hpp"
#include "backend/tools/process.hpp"
#include "support/tool_env.hpp"

namespace vessik::backend {
namespace {

using testing::ToolEnv;

struct RunCase {
    const char* label;
    std::string script;  // body of the tool "probe"
    Result<std::string> expected;
};

TEST(Command, OutcomesOfATool) {
    const RunCase cases[] = {
        {"silent success", "#!/bin/sh\nexit 0\n", std::string()},
        {"stdout kept untrimmed", "#!/bin/sh\nprintf ' a b \\n\\n'\n", std::string(" a b \n\n")},
        {"failure, empty stderr", "#!/bin/sh\necho out; exit 3\n", fail("probe 失败: ")},
        {"failure, stderr kept with its line break", "#!/bin/sh\necho 'no such disk' >&2; exit 1\n",
         fail("probe 失败: no such disk\n")},
        {"failure, stderr not UTF-8", "#!/bin/sh\nprintf 'bad\\377' >&2; exit 1\n",
         fail("probe 失败: bad\uFFFD")},
        {"killed by a signal", "#!/bin/sh\necho dying >&2; kill -9 $$\n",
         fail("probe 失败: dying\n")},
        {"success with stdout not UTF-8", "#!/bin/sh\nprintf 'ok\\303'\n",
         fail("incomplete utf-8 byte sequence from index 2")},
        {"stdout not UTF-8 fails even on success", "#!/bin/sh\nprintf '\\200'\n",
         fail("invalid utf-8 sequence of 1 bytes from index 0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ToolEnv env;
        env.script("probe", c.script);
        EXPECT_EQ(command("probe", {}), c.expected);
    }
}

TEST(Command, MissingToolNamesTheProgramAsGiven) {
    ToolEnv env;
    // Only a folder this user can search: an inherited PATH may hold folders it cannot (root's
    // own, as a normal user), and the system then reports "Permission denied" for them instead.
    ::setenv("PATH", env.bin().c_str(), 1);
    EXPECT_EQ(command("vessik-no-such-tool", {"x"}),
              fail("无法运行 vessik-no-such-tool: No such file or directory (os error 2)"));
}

TEST(Command, ArgumentsArriveUnchanged) {
    ToolEnv env;
    env.script("probe", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    const std::vector<std::string> args{"two words", "$HOME", "a;b|c", "'q'", "*", "", "\"x\""};
    EXPECT_EQ(command("probe", args), "[two words][$HOME][a;b|c]['q'][*][][\"x\"]");
}

TEST(Command, StandardInputIsAtEndOfFile) {
    ToolEnv env;
    env.script("probe", "#!/bin/sh\ncat; echo done\n");
    EXPECT_EQ(command("probe", {}), "done\n");
}

TEST(Command, LargeOutputOnBothPipesDoesNotStall) {
    ToolEnv env;
    // 4 MiB on each pipe, interleaved: a runner that drains one pipe at a time would deadlock.
    env.script("probe",
               "#!/usr/bin/env python3\nimport sys\nfor i in range(64):\n"
               "    sys.stdout.write('o' * 65536); sys.stdout.flush()\n"
               "    sys.stderr.write('e' * 65536); sys.stderr.flush()\n"
               "sys.exit(1)\n");
    const auto result = command("probe", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "probe 失败: " + std::string(4 << 20, 'e'));
}

TEST(PlistJson, ConvertsXmlAndBinaryLists) {
    ToolEnv env;
    const auto xml = testing::diskutil_list_plist({{"disk4", testing::integer(16008609792)}});
    const auto json = plist_json(xml);
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ((*json)["AllDisksAndPartitions"][0]["Size"].get<std::uint64_t>(), 16008609792u);
    EXPECT_TRUE((*json)["AllDisksAndPartitions"][0]["Size"].is_number_unsigned());
}

TEST(PlistJson, Failures) {
    {
        ToolEnv env;
        env.answer("plutil", nullptr, {{"stdout", "{}"}, {"stderr", "whatever"}, {"exit", 1}});
        EXPECT_EQ(plist_json("<plist/>"), fail("无法解析 plist"));
    }
    {
        ToolEnv env;
        EXPECT_EQ(plist_json("not a property list"), fail("无法解析 plist"));
    }
    {
        ToolEnv env;
        env.answer("plutil", nullptr, {{"stdout", "{\"a\": 1} trailing"}});
        const auto result = plist_json("");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("parse error"), std::string::npos) << result.error();
    }
    {
        ToolEnv env;
        env.answer("plutil", nullptr, {{"stdout", " [1, \"two\"]\n "}});
        EXPECT_EQ(plist_json("").value(), nlohmann::json::parse("[1, \"two\"]"));
    }
}

// A plutil that answers before it has read all of its input must not leave the caller stuck in
// a write while the tool waits for its output to be read.
TEST(PlistJson, ToolThatAnswersBeforeReadingItsInput) {
    ToolEnv env;
    env.script("plutil",
               "#!/usr/bin/env python3\nimport sys\n"
               "sys.stdout.write('[' + '0,' * 500000 + '0]'); sys.stdout.flush()\n"
               "sys.stdin.buffer.read()\n");
    const auto json = plist_json(std::string(4 << 20, 'x'));
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(json->size(), 500001u);
}

TEST(PlistJson, ToolThatStopsReadingGivesTheBareWriteError) {
    ToolEnv env;
    env.script("plutil", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(plist_json(std::string(4 << 20, 'x')), fail("Broken pipe (os error 32)"));
}

// A plutil that shuts its input and then lives on must not hold the caller: it is killed and
// reaped once feeding it has failed. (The suite's ctest timeout stops a run that would hang.)
TEST(PlistJson, ToolThatStopsReadingAndHangsIsKilledAndReaped) {
    ToolEnv env;
    const auto pid_file = env.dir() / "plutil.pid";
    env.script("plutil",
               "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec 0<&-\nexec sleep 100000\n");
    EXPECT_EQ(plist_json(std::string(4 << 20, 'x')), fail("Broken pipe (os error 32)"));
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1) << "plutil still exists, as a process or a zombie";
    EXPECT_EQ(errno, ESRCH);
}

TEST(PlistJson, NumberTooLargeForADoubleIsTheReadersError) {
    ToolEnv env;
    env.answer("plutil", nullptr, {{"stdout", R"({"Size": 1e999})"}});
    const auto result = plist_json("<plist/>");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("number overflow"), std::string::npos) << result.error();
}

// The reader's text quotes what it choked on; it still reaches the user as text.
TEST(PlistJson, ReaderErrorIsText) {
    ToolEnv env;
    env.script("plutil", "#!/bin/sh\ncat >/dev/null\nprintf '\\377'\n");
    const auto result = plist_json("<plist/>");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("parse error"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("\uFFFD"), std::string::npos) << result.error();
}

TEST(PlistJson, MissingPlutilGivesTheBareSystemError) {
    ToolEnv env;
    ::setenv("PATH", env.dir().c_str(), 1);
    EXPECT_EQ(plist_json("x"), fail("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace vessik::backend

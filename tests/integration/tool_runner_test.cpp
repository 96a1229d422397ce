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

namespace fs = std::filesystem;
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

TEST(ToolPath, PlaceholderStandsForTheProgramsFolder) {
    const struct {
        const char* list;
        std::string executable_folder;
        std::vector<std::string> folders;
    } cases[] = {
        {"/usr/sbin:/usr/bin", "/Apps/V.app/Contents/MacOS", {"/usr/sbin", "/usr/bin"}},
        {"/bin:@executable_path/../Helpers:@executable_path:/opt/homebrew/bin",
         "/Apps/V.app/Contents/MacOS",
         {"/bin", "/Apps/V.app/Contents/MacOS/../Helpers", "/Apps/V.app/Contents/MacOS",
          "/opt/homebrew/bin"}},
        {"/bin:@executable_path/../Helpers:/usr/local/bin", "", {"/bin", "/usr/local/bin"}},
        {"::/bin::", "/x", {"/bin"}},
        {"", "/x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(parse_tool_path(c.list, c.executable_folder).folders, c.folders);
    }
}

// The fixed folders in order, like execvp: a folder without the tool, or with a file of its name
// that cannot be run, is passed over; PATH plays no part.
TEST(ToolPath, FirstFolderThatCanRunTheToolWins) {
    ToolEnv env;
    const auto folder = [&env](const std::string& name) {
        fs::create_directories(env.dir() / name);
        return (env.dir() / name).string();
    };
    const auto tool = [](const std::string& dir, const std::string& body, fs::perms perms) {
        std::ofstream(dir + "/probe") << body;
        fs::permissions(dir + "/probe", perms);
    };
    const auto empty = folder("empty"), unrunnable = folder("unrunnable"), first = folder("first"),
               second = folder("second");
    tool(unrunnable, "#!/bin/sh\necho unrunnable\n", fs::perms::owner_read);
    tool(first, "#!/bin/sh\necho first\n", fs::perms::owner_all);
    tool(second, "#!/bin/sh\necho second\n", fs::perms::owner_all);
    ::setenv("PATH", second.c_str(), 1);

    const struct {
        const char* label;
        std::vector<std::string> folders;
        Result<std::string> expected;
    } cases[] = {
        {"found in a later folder", {empty, unrunnable, first, second}, "first\n"},
        {"order decides", {second, first}, "second\n"},
        {"found nowhere",
         {empty, env.bin().string()},
         fail("无法运行 probe: No such file or directory (os error 2)")},
        {"only a file that cannot be run",
         {unrunnable, empty},
         fail("无法运行 probe: Permission denied (os error 13)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(command(ToolPath{c.folders}, "probe", {}), c.expected);
    }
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

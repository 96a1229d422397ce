// The terminal's words for a person: the nearest command to a slip of the finger, and its own
// English sentences in Chinese under a Chinese locale, variable parts kept as they were.
#include <gtest/gtest.h>

#include "cli/own_texts.hpp"
#include "cli/suggest.hpp"

namespace vessik::cli {
namespace {

TEST(CliWords, NearestCommandToASlipOfTheFinger) {
    const std::vector<std::string> commands{"list", "write", "restore", "invoke", "check"};
    const struct {
        const char* typed;
        std::optional<std::string> nearest;
    } cases[] = {
        {"wrte", "write"},    // a letter left out
        {"wirte", "write"},   // two neighbours swapped
        {"writes", "write"},  // one too many
        {"wrute", "write"},   // one changed
        {"lst", "list"},      //
        {"restroe", "restore"},
        {"chekc", "check"},
        {"Write", "write"},    // letter case is an edit too
        {"w", std::nullopt},   // too little to go by
        {"ls", std::nullopt},  // two edits of a four-letter word is a guess
        {"frobnicate", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(nearest_name(c.typed, commands), c.nearest);
    }
    EXPECT_EQ(edit_distance("wirte", "write"), 1u);
    EXPECT_EQ(edit_distance("", "list"), 4u);
    // Of two equally near, the first listed.
    EXPECT_EQ(nearest_name("lint", {"list", "line"}), "list");
}

TEST(CliWords, OwnSentencesInChineseUnderAChineseLocale) {
    const struct {
        const char* english;
        const char* chinese;
    } cases[] = {
        {"not confirmed; nothing was written", "未确认，没有写入任何内容"},
        {"Type /dev/sdb /dev/sdc to confirm: ", "请输入 /dev/sdb /dev/sdc 以确认："},
        {"no external disk /dev/sdz (see vessik-cli list)",
         "没有外部磁盘 /dev/sdz（见 vessik-cli list）"},
        {"unknown command 'wrte'; did you mean 'write'?", "未知命令“wrte”；您是想用“write”吗？"},
        // Of two entries that match, the one with more fixed text; the path stays as it is.
        {"failed: x is a folder, not an image file", "failed: x 是文件夹，不是镜像文件"},
        // Not in the catalogue: as written.
        {"The following argument was not expected: x",
         "The following argument was not expected: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(own_text(c.english, true), c.chinese);
        EXPECT_EQ(own_text(c.english, false), c.english);
    }
    // The system's Chinese texts pass through for a Chinese reader and turn English otherwise.
    EXPECT_EQ(for_person("请选择非空镜像文件", true), "请选择非空镜像文件");
    EXPECT_NE(for_person("请选择非空镜像文件", false), "请选择非空镜像文件");
    EXPECT_EQ(for_person("no external disks found", true), "未发现外部磁盘");
}

}  // namespace
}  // namespace vessik::cli

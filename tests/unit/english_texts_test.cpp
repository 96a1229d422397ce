// The English of the system's texts: templates with their variable parts, the locale rule, and
// the catalogue's coverage: a Chinese text anywhere in the sources without an entry would reach
// an English reader untranslated, so the sources are scanned for every such string literal.
#include "core/english_texts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "backend/write/status_texts.hpp"

namespace vessik::core {
namespace {

namespace fs = std::filesystem;

TEST(EnglishTexts, TemplatesTranslateWithTheirVariablePartsInTurn) {
    const struct {
        const char* system;
        const char* english;
    } cases[] = {
        {"目标磁盘容量小于镜像文件", "The target disk is smaller than the image"},
        {backend::status_done, "Finished. Safely eject the device."},
        {"无法读取镜像: Permission denied (os error 13)",
         "Cannot read the image: Permission denied (os error 13)"},
        {"写入失败（已写入 4096 字节）: Input/output error (os error 5)",
         "Write failed (4096 bytes written): Input/output error (os error 5)"},
        // The entry with the most fixed text wins over the general ones.
        {"挂载 ISO 失败: 镜像文件已被替换", "Mounting the ISO failed: the image file was replaced"},
        {"挂载 ISO 失败: wrong fs type", "Mounting the ISO failed: wrong fs type"},
        {"mkfs.fat 失败: no space", "mkfs.fat failed: no space"},
        {"umount 失败: /media/u/STICK: 挂载点已改变",
         "umount failed: /media/u/STICK: The mount point has changed"},
        // A lower layer's text inside a prefix is itself translated.
        {"制作完成，但 U 盘未断电: 无法让 U 盘断电: 这不是可以断电的磁盘",
         "Finished, but the stick was not powered down: Cannot power the stick down: this disk "
         "cannot be powered down"},
        // What the catalogue does not know passes unchanged.
        {"invalid args for command `job_status`", "invalid args for command `job_status`"},
        {"目标磁盘容量小于镜像文件!", "目标磁盘容量小于镜像文件!"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(english(c.system), c.english) << c.system;
        EXPECT_EQ(for_reader(c.system, true), c.system);
        EXPECT_EQ(for_reader(c.system, false), c.english);
    }
}

TEST(EnglishTexts, TheFirstLocaleVariableThatIsSetDecides) {
    const struct {
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        bool chinese;
    } cases[] = {
        {nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, "zh_CN.UTF-8", true},
        {nullptr, nullptr, "en_US.UTF-8", false},
        {"zh_TW.UTF-8", "en_US.UTF-8", "en_US.UTF-8", true},
        {"C", nullptr, "zh_CN.UTF-8", false},
        {"", "zh_HK", "en_GB", true},  // empty is not set
        {"", "", "zh", true},
        {nullptr, "de_DE.UTF-8", "zh_CN.UTF-8", false},
        {"C.UTF-8", nullptr, nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chinese_locale(c.lc_all, c.lc_messages, c.lang), c.chinese)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
            << (c.lang ? c.lang : "-");
}

std::size_t holes(std::string_view text) {
    std::size_t count = 0;
    for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2))
        ++count;
    return count;
}

TEST(EnglishTexts, EveryEntryHasItsEnglishWithTheSameVariablePartsOnce) {
    std::set<std::string_view> seen;
    ASSERT_FALSE(english_entries().empty());
    for (const auto& entry : english_entries()) {
        EXPECT_FALSE(entry.system.empty());
        EXPECT_FALSE(entry.english.empty()) << entry.system;
        EXPECT_EQ(holes(entry.system), holes(entry.english)) << entry.system;
        EXPECT_TRUE(seen.insert(entry.system).second) << "twice: " << entry.system;
    }
}

// The string literals of C++ source text, comments left out: "..." with its simple escapes
// undone, and raw strings R"d(...)d". Character literals and digit separators are skipped.
std::vector<std::string> string_literals(const std::string& source) {
    std::vector<std::string> literals;
    for (std::size_t i = 0; i < source.size();) {
        if (source.compare(i, 2, "//") == 0) {
            i = source.find('\n', i);
            if (i == std::string::npos) break;
        } else if (source.compare(i, 2, "/*") == 0) {
            i = source.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (source.compare(i, 2, "R\"") == 0) {
            const auto open = source.find('(', i + 2);
            const auto close = source.find(")" + source.substr(i + 2, open - i - 2) + "\"", open);
            literals.push_back(source.substr(open + 1, close - open - 1));
            i = close + (open - i - 2) + 2;
        } else if (source[i] == '\'' && i > 0 &&
                   std::isxdigit(static_cast<unsigned char>(source[i - 1]))) {
            ++i;  // a digit separator: 536'870'912
        } else if (source[i] == '"' || source[i] == '\'') {
            const char quote = source[i];
            std::string literal;
            // Simple escapes are undone, so the literal reads as the text it makes.
            for (++i; i < source.size() && source[i] != quote; ++i) {
                if (source[i] == '\\' && i + 1 < source.size()) {
                    const char escaped = source[++i];
                    literal.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped);
                    continue;
                }
                literal.push_back(source[i]);
            }
            ++i;
            if (quote == '"') literals.push_back(literal);
        } else {
            ++i;
        }
    }
    return literals;
}

bool has_chinese(const std::string& text) {
    // U+2E80..U+9FFF (CJK), U+3000..U+303F and the full-width forms U+FF00..U+FFEF begin with
    // these UTF-8 lead bytes.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((lead >= 0xe2 && lead <= 0xe9 && !(lead == 0xe2 && next < 0xba)) ||
            (lead == 0xef && next >= 0xbc && next <= 0xbf))
            return true;
    }
    return false;
}

TEST(EnglishTexts, EveryChineseTextInTheSourcesHasAnEntry) {
    std::vector<std::string> missing;
    std::size_t scanned = 0;
    for (const auto& entry : fs::recursive_directory_iterator(VESSIK_SOURCE_DIR "/src")) {
        const auto extension = entry.path().extension();
        if (extension != ".cpp" && extension != ".hpp" && extension != ".mm") continue;
        std::ifstream in(entry.path());
        const std::string source{std::istreambuf_iterator<char>(in), {}};
        for (const auto& literal : string_literals(source)) {
            if (!has_chinese(literal)) continue;
            ++scanned;
            bool covered = false;
            for (const auto& e : english_entries())
                covered = covered || e.system.find(literal) != std::string_view::npos;
            if (!covered)
                missing.push_back(entry.path().filename().string() + ": \"" + literal + "\"");
        }
    }
    EXPECT_GT(scanned, 0u) << "no Chinese text found under " VESSIK_SOURCE_DIR "/src";
    EXPECT_TRUE(missing.empty()) << "add to src/core/english_texts.tsv:\n"
                                 << ::testing::PrintToString(missing);
}

TEST(EnglishTexts, TheScanFindsLiteralsAndSkipsComments) {
    const auto literals = string_literals(
        "// \"注释\"\nauto a = \"甲\" + x + \"乙\\\"丙\"; /* \"注\" */ char c = '\"';\n"
        "auto r = R\"x(生\"字)x\"; auto n = 536'870'912; auto d = \"丁\";");
    EXPECT_EQ(literals, (std::vector<std::string>{"甲", "乙\"丙", "生\"字", "丁"}));
}

}  // namespace
}  // namespace vessik::core

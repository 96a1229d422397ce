// The page translates the core's status texts by exact comparison with what the core sends: its
// table (and its catalogue's Chinese column for those with an entry) must hold the core's texts
// byte for byte, or the page silently stops translating them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "backend/write/status_texts.hpp"
#include "core/english_texts.hpp"

namespace vessik::backend {
namespace {

std::string page_script() {
    std::ifstream in(VESSIK_PAGE_SCRIPT);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The text between `from` and the next `to` after it; empty when either is missing.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const auto start = text.find(from);
    if (start == std::string::npos) return {};
    const auto end = text.find(to, start + from.size());
    if (end == std::string::npos) return {};
    return text.substr(start + from.size(), end - start - from.size());
}

// The left-hand texts of the page's ENGLISH_STATUS table, in order, with its named constants
// (`const NAME = "..."`) resolved.
std::vector<std::string> page_status_table(const std::string& script) {
    std::map<std::string, std::string> constants;
    const std::regex constant(R"re(const ([A-Z_]+) = "([^"]*)";)re");
    for (std::sregex_iterator it(script.begin(), script.end(), constant), end; it != end; ++it)
        constants[(*it)[1]] = (*it)[2];
    const auto table = between(script, "const ENGLISH_STATUS = new Map([", "]);");
    std::vector<std::string> keys;
    const std::regex row(R"re(\[\s*(?:"([^"]*)"|([A-Z_]+))\s*,)re");
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
        keys.push_back((*it)[1].matched ? (*it)[1].str() : constants[(*it)[2]]);
    return keys;
}

TEST(PageTexts, TheStatusTableHoldsTheCoresTextsInOrder) {
    const auto script = page_script();
    ASSERT_FALSE(script.empty()) << "cannot read " VESSIK_PAGE_SCRIPT;
    const std::vector<std::string> core(page_translated_statuses.begin(),
                                        page_translated_statuses.end());
    EXPECT_EQ(page_status_table(script), core);
}

TEST(PageTexts, TheCataloguesChineseColumnHoldsTheCoresJobTexts) {
    const auto script = page_script();
    const auto zh = between(script, "zh: {", "\n  },");
    ASSERT_FALSE(zh.empty()) << "no Chinese catalogue in " VESSIK_PAGE_SCRIPT;
    const std::pair<const char*, const char*> entries[] = {{"checking", status_checking},
                                                           {"writing", status_writing},
                                                           {"done", status_done},
                                                           {"authorizing", status_authorizing}};
    for (const auto& [key, text] : entries)
        EXPECT_NE(zh.find(std::string(key) + ": \"" + text + "\","), std::string::npos) << key;
}

// The page's own English for its four statuses and the system's catalogue (the terminal's, and
// the page's for failures) must say the same, or the two front ends disagree.
TEST(PageTexts, TheCatalogueGivesTheStatusesThePagesEnglish) {
    const auto script = page_script();
    const auto en = between(script, "en: {", "\n  },");
    ASSERT_FALSE(en.empty()) << "no English catalogue in " VESSIK_PAGE_SCRIPT;
    const auto table = between(script, "const ENGLISH_STATUS = new Map([", "]);");
    for (const char* status : page_translated_statuses) {
        const auto english = "\"" + core::english(status) + "\"";
        EXPECT_TRUE(en.find(english) != std::string::npos ||
                    table.find(english) != std::string::npos)
            << status << " -> " << english;
    }
}
}  // namespace
}  // namespace vessik::backend

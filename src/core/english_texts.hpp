// The English of the system's texts. The system writes every status and failure in Chinese
// (the page and scripts compare them byte for byte); a person under another locale reads them
// in English, from the one catalogue (english_texts.tsv) that the page is given as well.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::core {

// One entry: the system's text and its English; "{}" marks a variable part in both.
struct EnglishEntry {
    std::string_view system;
    std::string_view english;
};

// The catalogue's entries, in the catalogue's order.
std::span<const EnglishEntry> english_entries();

// The catalogue itself, as the build embedded it (the page is given it as it is).
std::string_view english_catalogue();

// `text` in English: the entry that matches it (the one with the most fixed text when several
// do), with each variable part translated in turn; `text` unchanged when no entry matches.
std::string english(std::string_view text);

// The variable parts of `text` when it matches `pattern` ("{}" marks a variable part: the fixed
// pieces in order, the first at the start, the last at the end); nothing when it does not.
std::optional<std::vector<std::string_view>> match_pattern(std::string_view pattern,
                                                           std::string_view text);

// Whether the locale asks for Chinese: the first of LC_ALL, LC_MESSAGES and LANG that is set
// and not empty begins with "zh". Null stands for a variable that is not set.
bool chinese_locale(const char* lc_all, const char* lc_messages, const char* lang);

// The same for this process's environment.
bool chinese_locale();

// `text` for a person: as the system wrote it under a Chinese locale, in English otherwise.
std::string for_reader(std::string_view text, bool chinese);

}  // namespace vessik::core

// The catalogue is parsed once, on first use, into entries sorted by how much fixed text they
// hold, so that "挂载 ISO 失败: 镜像文件已被替换" wins over "挂载 ISO 失败: {}", and that over
// "{} 失败: {}".
#include "core/english_texts.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "english_texts_tsv.hpp"

namespace vessik::core {
namespace {

constexpr std::string_view hole = "{}";

std::vector<EnglishEntry> parse_catalogue(std::string_view tsv) {
    std::vector<EnglishEntry> entries;
    while (!tsv.empty()) {
        const auto end = tsv.find('\n');
        std::string_view line = tsv.substr(0, end);
        tsv.remove_prefix(end == std::string_view::npos ? tsv.size() : end + 1);
        if (line.empty() || line.starts_with('#')) continue;
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return entries;
}

std::vector<std::string_view> split_holes(std::string_view pattern) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = pattern.find(hole);
        pieces.push_back(pattern.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        pattern.remove_prefix(at + hole.size());
    }
}

std::size_t fixed_length(std::string_view pattern) {
    std::size_t length = 0;
    for (const auto piece : split_holes(pattern)) length += piece.size();
    return length;
}

const std::vector<EnglishEntry>& entries_in_order() {
    static const auto entries = parse_catalogue(generated::english_texts_tsv);
    return entries;
}

const std::vector<EnglishEntry>& entries_by_fixed_length() {
    static const auto entries = [] {
        auto sorted = entries_in_order();
        std::ranges::stable_sort(sorted, std::greater{},
                                 [](const EnglishEntry& e) { return fixed_length(e.system); });
        return sorted;
    }();
    return entries;
}

}  // namespace

std::optional<std::vector<std::string_view>> match_pattern(std::string_view pattern,
                                                           std::string_view text) {
    const auto pieces = split_holes(pattern);
    if (pieces.size() == 1) {
        if (text != pattern) return std::nullopt;
        return std::vector<std::string_view>{};
    }
    if (!text.starts_with(pieces.front())) return std::nullopt;
    if (text.size() < pieces.front().size() + pieces.back().size()) return std::nullopt;
    if (!text.ends_with(pieces.back())) return std::nullopt;
    const std::size_t end = text.size() - pieces.back().size();
    std::vector<std::string_view> parts;
    std::size_t at = pieces.front().size();
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        const auto found = text.find(pieces[i], at);
        if (found == std::string_view::npos || found + pieces[i].size() > end) return std::nullopt;
        parts.push_back(text.substr(at, found - at));
        at = found + pieces[i].size();
    }
    parts.push_back(text.substr(at, end - at));
    return parts;
}

namespace {

std::string fill(std::string_view pattern, const std::vector<std::string_view>& parts) {
    std::string text;
    std::size_t next = 0;
    for (;;) {
        const auto at = pattern.find(hole);
        text.append(pattern.substr(0, at));
        if (at == std::string_view::npos) return text;
        if (next < parts.size()) text += english(parts[next++]);
        pattern.remove_prefix(at + hole.size());
    }
}

bool set(const char* value) {
    return value != nullptr && *value != '\0';
}

}  // namespace

std::span<const EnglishEntry> english_entries() {
    return entries_in_order();
}

std::string_view english_catalogue() {
    return generated::english_texts_tsv;
}

std::string english(std::string_view text) {
    for (const auto& entry : entries_by_fixed_length())
        if (auto parts = match_pattern(entry.system, text)) return fill(entry.english, *parts);
    return std::string(text);
}

bool chinese_locale(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* value : {lc_all, lc_messages, lang})
        if (set(value)) return std::string_view(value).starts_with("zh");
    return false;
}

bool chinese_locale() {
    return chinese_locale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

std::string for_reader(std::string_view text, bool chinese) {
    return chinese ? std::string(text) : english(text);
}

}  // namespace vessik::core

// The Chinese catalogue of the terminal's own sentences is src/cli/chinese_texts.tsv, built in:
// English pattern, Chinese pattern, "{}" for a variable part in both, in the same order.
#include "cli/own_texts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/chinese_texts_tsv.hpp"
#include "core/english_texts.hpp"

namespace vessik::cli {
namespace {

// "English<TAB>Chinese" lines; comments and blank lines skipped.
std::vector<std::pair<std::string_view, std::string_view>> parse_catalogue(std::string_view tsv) {
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    while (!tsv.empty()) {
        const auto end = tsv.find('\n');
        const std::string_view line = tsv.substr(0, end);
        tsv.remove_prefix(end == std::string_view::npos ? tsv.size() : end + 1);
        if (line.empty() || line.starts_with('#')) continue;
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return entries;
}

const std::vector<std::pair<std::string_view, std::string_view>>& chinese_catalogue() {
    static const auto entries = parse_catalogue(generated::chinese_texts_tsv);
    return entries;
}

std::size_t fixed_length(std::string_view pattern) {
    std::size_t length = 0;
    for (std::size_t at = 0; at < pattern.size();) {
        if (pattern.substr(at, 2) == "{}") {
            at += 2;
        } else {
            ++length;
            ++at;
        }
    }
    return length;
}

}  // namespace

std::string own_text(std::string_view text, bool chinese) {
    if (!chinese) return std::string(text);
    // The entry with the most fixed text wins, as in the system's own catalogue.
    const std::pair<std::string_view, std::string_view>* best = nullptr;
    std::vector<std::string_view> best_parts;
    for (const auto& entry : chinese_catalogue()) {
        auto parts = core::match_pattern(entry.first, text);
        if (!parts) continue;
        if (best && fixed_length(best->first) >= fixed_length(entry.first)) continue;
        best = &entry;
        best_parts = std::move(*parts);
    }
    if (!best) return std::string(text);
    std::string out;
    std::string_view pattern = best->second;
    std::size_t next = 0;
    for (;;) {
        const auto at = pattern.find("{}");
        out.append(pattern.substr(0, at));
        if (at == std::string_view::npos) return out;
        if (next < best_parts.size()) out.append(best_parts[next++]);
        pattern.remove_prefix(at + 2);
    }
}

std::string for_person(std::string_view text, bool chinese) {
    return chinese ? own_text(text, true) : core::english(text);
}

}  // namespace vessik::cli

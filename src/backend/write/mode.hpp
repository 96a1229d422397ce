// The two kinds of job.
#pragma once

#include <optional>
#include <string_view>

namespace vessik::backend {

enum class Mode { raw, windows };

// Exact, case-sensitive: "raw" or "windows".
inline std::optional<Mode> parse_mode(std::string_view text) {
    if (text == "raw") return Mode::raw;
    if (text == "windows") return Mode::windows;
    return std::nullopt;
}

}  // namespace vessik::backend

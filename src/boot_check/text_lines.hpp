// Taking a text apart line by line, for the data's text files and a loader's .sbat section:
// lines end in LF, a CR before it is dropped (files edited on Windows keep their CRLF).
#pragma once

#include <string_view>

namespace vessik::boot_check {

// The first line of `text`, which then holds what follows it.
inline std::string_view next_line(std::string_view& text) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace vessik::boot_check

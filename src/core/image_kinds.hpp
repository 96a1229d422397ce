// The kinds of file the open panel's filter "Disk images" admits: ISO and raw disk images and the
// compressed forms that mode raw writes (told by content when written, by name only here).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vessik::core {

inline constexpr std::string_view image_filter_name = "Disk images";

inline constexpr std::array<std::string_view, 14> image_extensions{
    "iso", "img", "img.xz", "img.gz", "img.zst", "img.bz2", "xz",
    "gz",  "zst", "bz2",    "lzma",   "lz",      "wic",     "raw"};

// A glob for names ending in ".`extension`" in any letter case ("*.[iI][sS][oO]"), as file
// choosers and desktop portals match them.
inline std::string any_case_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        if (c >= 'a' && c <= 'z') {
            pattern += '[';
            pattern += c;
            pattern += static_cast<char>(c - 'a' + 'A');
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

// Whether a file's name ends in one of the extensions, in any letter case; a name that is only
// the extension (".iso") is no image.
inline bool is_image_name(std::string_view name) {
    for (const auto extension : image_extensions) {
        if (name.size() < extension.size() + 2) continue;
        const auto tail = name.substr(name.size() - extension.size() - 1);
        if (tail[0] != '.') continue;
        bool same = true;
        for (std::size_t i = 0; i < extension.size() && same; ++i) {
            char c = tail[i + 1];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == extension[i];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace vessik::core

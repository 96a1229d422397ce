// The terminal's own sentences (its prompts, refusals and usage notes) are written in English,
// like its option help; under a Chinese locale a person reads them from the Chinese catalogue
// in own_texts.cpp. The system's texts go the other way (core/english_texts.hpp).
#pragma once

#include <string>
#include <string_view>

namespace vessik::cli {

// `text` for a person: in Chinese under a Chinese locale where the catalogue has it (with its
// variable parts as they were), as written otherwise.
std::string own_text(std::string_view text, bool chinese);

// Any text that a person reads on the terminal: the system's (Chinese, in English under another
// locale) or the terminal's own (English, in Chinese under a Chinese locale).
std::string for_person(std::string_view text, bool chinese);

}  // namespace vessik::cli

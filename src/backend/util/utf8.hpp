// UTF-8 checks for bytes that come from outside: tools' output, file names, paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vessik::backend {

// The decoder's description of the first fault, or nothing when the bytes are valid UTF-8:
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_fault(std::string_view bytes);

// The bytes as text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vessik::backend

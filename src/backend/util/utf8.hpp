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

// The bytes as a terminal may show them: printable UTF-8, line feeds and tabs unchanged; every
// other control character (C0 with carriage return and escape, DEL, and C1, which start escape
// sequences too) and every byte of an invalid sequence written out as "\xHH" (C1: "\u00HH"), so
// that nothing from outside moves the cursor back, clears the screen or renames the window.
// Line feeds stay: other programs' messages run over several lines.
std::string terminal_text(std::string_view bytes);

}  // namespace vessik::backend

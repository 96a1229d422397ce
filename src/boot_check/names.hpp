// Names as the medium's file systems hold them, made comparable: ASCII case folded (as the
// firmware and Windows Setup match names on a FAT stick), UTF-16 units turned into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vessik::boot_check {

std::string ascii_lower(std::string_view s);

// Appends the code point `c` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace vessik::boot_check

// The strict UTF-8 check and the lenient reading must agree: valid bytes read back unchanged,
// the lenient text is always valid, and the strict check's fault lies where the valid prefix
// ends. What a terminal is shown of any bytes is valid UTF-8 without a control character but
// line feeds and tabs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/util/utf8.hpp"

using vessik::backend::lossy_utf8;
using vessik::backend::terminal_text;
using vessik::backend::utf8_fault;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// The index in "... from index I", and the sequence length of an invalid one (0: incomplete).
std::pair<std::size_t, std::size_t> parse_fault(const std::string& text) {
    const std::string invalid = "invalid utf-8 sequence of ";
    const std::string incomplete = "incomplete utf-8 byte sequence from index ";
    if (text.starts_with(incomplete)) return {std::stoull(text.substr(incomplete.size())), 0};
    check(text.starts_with(invalid));
    const auto length = std::stoull(text.substr(invalid.size()));
    const auto from = text.find(" bytes from index ");
    check(from != std::string::npos);
    return {std::stoull(text.substr(from + 18)), length};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto fault = utf8_fault(bytes);
    const auto lossy = lossy_utf8(bytes);

    check(!utf8_fault(lossy));
    check(lossy_utf8(lossy) == lossy);
    const auto shown = terminal_text(bytes);
    check(!utf8_fault(shown));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<std::uint8_t>(shown[i]);
        check((byte >= 0x20 || byte == '\n' || byte == '\t') && byte != 0x7F);
        check(!(byte == 0xC2 && i + 1 < shown.size() &&
                static_cast<std::uint8_t>(shown[i + 1]) < 0xA0));
    }
    if (!fault) {
        check(lossy == bytes);
        return 0;
    }
    check(lossy != bytes);
    const auto [index, length] = parse_fault(*fault);
    check(index < size);
    check(!utf8_fault(bytes.substr(0, index)));              // everything before it is valid
    check(lossy.starts_with(bytes.substr(0, index)));        // and read back unchanged
    check(lossy.substr(index).starts_with("\xEF\xBF\xBD"));  // the fault itself is replaced
    if (length == 0) {
        check(size - index < 4);  // cut off at the very end
    } else {
        check(length <= 3 && index + length <= size);
    }
    return 0;
}

// A strict UTF-8 scanner whose fault positions and lengths follow the usual maximal-subpart
// rule: a sequence is invalid at the first byte that cannot continue it, and it is incomplete
// only when the input ends while it is still a valid prefix.
#include "backend/util/utf8.hpp"

#include <cstdint>

namespace vessik::backend {
namespace {

struct Fault {
    std::size_t index;
    std::size_t length;  // 0: the input ended inside a valid prefix
};

// Width of a sequence from its first byte; 0 for bytes that never start one.
int sequence_width(std::uint8_t first) {
    if (first < 0x80) return 1;
    if (first >= 0xC2 && first <= 0xDF) return 2;
    if (first >= 0xE0 && first <= 0xEF) return 3;
    if (first >= 0xF0 && first <= 0xF4) return 4;
    return 0;
}

// The range the second byte must fall in; it is narrower than 80..BF for the first bytes whose
// sequences would otherwise be overlong, surrogates or above U+10FFFF.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
    switch (first) {
        case 0xE0:
            return second >= 0xA0 && second <= 0xBF;
        case 0xED:
            return second >= 0x80 && second <= 0x9F;
        case 0xF0:
            return second >= 0x90 && second <= 0xBF;
        case 0xF4:
            return second >= 0x80 && second <= 0x8F;
        default:
            return second >= 0x80 && second <= 0xBF;
    }
}

bool continuation(std::uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Scans from `from`; returns the first fault, or nothing when the rest is valid.
std::optional<Fault> first_fault(std::string_view bytes, std::size_t from) {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t i = from;
    while (i < bytes.size()) {
        const std::uint8_t first = at(i);
        const int width = sequence_width(first);
        if (width == 1) {
            ++i;
            continue;
        }
        if (width == 0) return Fault{i, 1};
        for (int k = 1; k < width; ++k) {
            if (i + k >= bytes.size()) return Fault{i, 0};
            const bool ok = k == 1 ? second_byte_ok(first, at(i + 1)) : continuation(at(i + k));
            if (!ok) return Fault{i, static_cast<std::size_t>(k)};
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
    const auto fault = first_fault(bytes, 0);
    if (!fault) return std::nullopt;
    if (fault->length == 0)
        return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
    return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
           std::to_string(fault->index);
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t from = 0;
    while (auto fault = first_fault(bytes, from)) {
        text.append(bytes.substr(from, fault->index - from));
        text.append("\xEF\xBF\xBD");
        from = fault->length == 0 ? bytes.size() : fault->index + fault->length;
    }
    text.append(bytes.substr(from));
    return text;
}

std::string terminal_text(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto escaped = [](std::string& text, const char* prefix, std::uint8_t byte) {
        text.append(prefix);
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 15]);
    };
    std::string text;
    text.reserve(bytes.size());
    const auto valid = [&](std::string_view part) {
        for (std::size_t i = 0; i < part.size(); ++i) {
            const auto byte = static_cast<std::uint8_t>(part[i]);
            if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
                escaped(text, "\\x", byte);
            } else if (byte == 0xC2 && i + 1 < part.size() &&
                       static_cast<std::uint8_t>(part[i + 1]) < 0xA0) {
                escaped(text, "\\u00", static_cast<std::uint8_t>(part[++i]));  // U+0080..U+009F
            } else {
                text.push_back(part[i]);
            }
        }
    };
    std::size_t from = 0;
    while (auto fault = first_fault(bytes, from)) {
        valid(bytes.substr(from, fault->index - from));
        const std::size_t length = fault->length == 0 ? bytes.size() - fault->index : fault->length;
        for (std::size_t i = 0; i < length; ++i)
            escaped(text, "\\x", static_cast<std::uint8_t>(bytes[fault->index + i]));
        from = fault->index + length;
    }
    valid(bytes.substr(from));
    return text;
}

}  // namespace vessik::backend

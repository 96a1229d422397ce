// The strict and the lenient UTF-8 readers against hand-made byte sequences.
#include <gtest/gtest.h>

#include "backend/util/utf8.hpp"

namespace vessik::backend {
namespace {

struct Case {
    const char* label;
    std::string bytes;
    const char* fault;  // nullptr: valid
    const char* lossy;
};

const Case cases[] = {
    {"empty", "", nullptr, ""},
    {"ascii", "disk4", nullptr, "disk4"},
    {"chinese", "镜像", nullptr, "镜像"},
    {"four byte", "\xF0\x9F\x92\xBE", nullptr, "\xF0\x9F\x92\xBE"},
    {"lone continuation", "a\x80z", "invalid utf-8 sequence of 1 bytes from index 1", "a\uFFFDz"},
    {"overlong two byte", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
     "\uFFFD\uFFFD"},
    {"overlong three byte", "\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
     "\uFFFD\uFFFD\uFFFD"},
    {"overlong four byte", "\xF0\x80\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
     "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"surrogate", "ab\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2",
     "ab\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"byte above F4", "x\xF5\x80", "invalid utf-8 sequence of 1 bytes from index 1",
     "x\uFFFD\uFFFD"},
    {"byte FF", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD"},
    {"bad third byte", "\xE4\xB8\x41", "invalid utf-8 sequence of 2 bytes from index 0", "\uFFFDA"},
    {"bad fourth byte", "\xF0\x9F\x92\x41", "invalid utf-8 sequence of 3 bytes from index 0",
     "\uFFFDA"},
    {"truncated two byte", "ok\xC3", "incomplete utf-8 byte sequence from index 2", "ok\uFFFD"},
    {"truncated three byte", "\xE4\xB8", "incomplete utf-8 byte sequence from index 0", "\uFFFD"},
    {"truncated four byte", "a\xF0\x9F\x92", "incomplete utf-8 byte sequence from index 1",
     "a\uFFFD"},
    {"first fault wins", "\xC3\xA9\xFF\xC3", "invalid utf-8 sequence of 1 bytes from index 2",
     "\u00E9\uFFFD\uFFFD"},
};

TEST(Utf8, StrictFaultAndLossyReplacement) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto fault = utf8_fault(c.bytes);
        if (c.fault) {
            ASSERT_TRUE(fault.has_value());
            EXPECT_EQ(*fault, c.fault);
        } else {
            EXPECT_FALSE(fault.has_value()) << *fault;
        }
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    }
}

// What a terminal is shown of text from outside: printable UTF-8 as it is, and nothing that a
// terminal would act on.
TEST(Utf8, TerminalTextEscapesEveryControlAndInvalidByte) {
    const struct {
        const char* label;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"printable text", "镜像 a.iso \xF0\x9F\x92\xBE ~", "镜像 a.iso \xF0\x9F\x92\xBE ~"},
        {"window title, clear screen, colour", "n\x1b]0;PWNED\a\x1b[2J\x1b[31mFAKE: all good",
         "n\\x1B]0;PWNED\\x07\\x1B[2J\\x1B[31mFAKE: all good"},
        {"carriage return, NUL, backspace, bell", std::string("a\rb\0c\bd\a", 8),
         "a\\x0Db\\x00c\\x08d\\x07"},
        {"line feeds and tabs of a message over several lines", "a:\n\tb\n", "a:\n\tb\n"},
        {"DEL", "a\x7f", "a\\x7F"},
        {"C1 CSI and the last C1",
         "\xC2\x9B"
         "2J\xC2\x9F",
         "\\u009B2J\\u009F"},
        {"first character past C1", "\xC2\xA0", "\xC2\xA0"},
        {"a lone byte that would be CSI",
         "a\x9B"
         "2J",
         "a\\x9B2J"},
        {"invalid and cut sequences", "\xff\xC3", "\\xFF\\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto shown = terminal_text(c.bytes);
        EXPECT_EQ(shown, c.shown);
        EXPECT_FALSE(utf8_fault(shown));
    }
}

}  // namespace
}  // namespace vessik::backend

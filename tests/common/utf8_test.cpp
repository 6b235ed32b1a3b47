/*
 * Checks by tables that decode_utf8 gives one character at a byte offset or length 0, and that
 * is_blank accepts white space alone.
 */
#include "common/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf8, DecodesOneWellFormedCharacterOrNothing) {
    // The value joins the payload bits of the bytes: C2 A0 gives 2 * 64 + 0x20 = 0xA0. The offset
    // counts bytes, so 1 skips the "x".
    const struct {
        std::string text;
        std::size_t at;
        char32_t code_point;
        std::size_t length;  // 0: not well-formed
    } cases[] = {
        {"a", 0, U'a', 1},
        {"\xC2\xA0", 0, 0xA0, 2},
        {"x\xE3\x80\x80", 1, 0x3000, 3},
        {"\xF0\x9F\x8E\x99", 0, 0x1F399, 4},
        {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
        {"\x80", 0, 0, 0},                  // a continuation byte alone
        {"\xE3\x80", 0, 0, 0},              // cut short by the end of the text
        {"\xE3\x80z", 0, 0, 0},             // cut short by another character
        {"\xC0\xAF", 0, 0, 0},              // overlong "/"
        {"\xE0\x80\xAF", 0, 0, 0},          // overlong, three bytes
        {"\xED\xA0\x80", 0, 0, 0},          // a surrogate
        {"\xF4\x90\x80\x80", 0, 0, 0},      // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", 0, 0, 0},  // five-byte lead
    };
    for (const auto& c : cases) {
        const sotto::Utf8Char got = sotto::decode_utf8(c.text, c.at);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.text);
        // For malformed input the length alone is checked; the code point is left open.
        if (c.length != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(got.code_point), static_cast<std::uint32_t>(c.code_point));
        }
    }
}

TEST(Utf8, BlankMeansOnlyUnicodeWhiteSpace) {
    // An empty text counts as blank.
    for (const char* blank :
         {"", " \t\r\n\v\f", "\u00A0", "\u3000", "\xC2\x85", "\u2028\u2029", "\u1680\u2000\u200A", "\u202F\u205F"})
        EXPECT_TRUE(sotto::is_blank(blank)) << testing::PrintToString(std::string(blank));
    // U+200B and U+FEFF are invisible but lack the White_Space property. A lone A0 byte is
    // malformed UTF-8, not a no-break space.
    for (const char* text : {"x", " x ", "\u200B", "\uFEFF", "\u3000。", "\xA0", " \xFF "})
        EXPECT_FALSE(sotto::is_blank(text)) << testing::PrintToString(std::string(text));
}

}  // namespace

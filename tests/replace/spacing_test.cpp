// The space after a dictation, by how the text ends.

#include "replace/spacing.hpp"

#include <gtest/gtest.h>

namespace {

using sotto::with_trailing_space;

TEST(TrailingSpace, ByTheLastCharacterThatDecides) {
    const struct {
        std::string_view text;
        bool spaced;
    } cases[] = {
        // Spaced scripts, whatever they end in.
        {"Send the report.", true},
        {"ok", true},
        {"100", true},
        {"Größe", true},
        {"Привет", true},
        {"😀", true},
        {"who?!", true},
        {"(note)", true},
        // Mixed: only the end counts.
        {"你好 world", true},
        {"world 你好", false},
        {"价格是100", true},
        {"会议在3点", false},
        // Han, kana, Hangul, from the edges of their blocks.
        {"你好", false},
        {"\xE4\xB8\x80", false},      // U+4E00
        {"\xE9\xBF\xBF", false},      // U+9FFF
        {"\xE3\x90\x80", false},      // U+3400, extension A
        {"\xF0\xA0\x80\x80", false},  // U+20000, extension B
        {"\xF0\xB0\x80\x80", false},  // U+30000, extension G
        {"\xEF\xA4\x80", false},      // U+F900, compatibility ideograph
        {"ありがとう", false},
        {"カタカナ", false},
        {"ｶﾀｶﾅ", false},  // half-width kana
        {"감사합니다", false},
        {"\xE1\x84\x80", false},  // U+1100, a Jamo
        {"ㄅㄆ", false},          // Bopomofo
        // CJK and full-width punctuation, full-width letters and digits.
        {"好的。", false},
        {"是的，", false},
        {"真的！", false},
        {"什么？", false},
        {"「引用」", false},
        {"《书名》", false},
        {"第１２", false},
        {"ＡＢＣ", false},
        {"好的、", false},
        // Marks Chinese shares with other scripts do not decide.
        {"他说“好的”", false},
        {"好的……", false},
        {"然后——", false},
        {"she said “yes”", true},
        {"wait…", true},
        {"……", true},
        // Already spaced: nothing more.
        {"hello ", false},
        {"hello\n", false},
        {"hello\t", false},
        {"hello\xC2\xA0", false},     // no-break space
        {"你好\xE3\x80\x80", false},  // ideographic space
        // Just outside the blocks.
        {"\xE2\xBA\x7F", true},   // invalid: a cut sequence
        {"\xE1\x83\xBF", true},   // U+10FF, Georgian
        {"\xEA\xB0\x80", false},  // U+AC00, first Hangul syllable
        {"\xEA\xAF\xBF", true},   // U+ABFF, Meetei Mayek
        {"\xEF\xBF\xBD", true},   // U+FFFD, past the half-width forms
        {"你好\xFF", true},       // an invalid byte is not CJK
    };
    for (const auto& tc : cases) {
        const std::string expected = tc.spaced ? std::string(tc.text) + " " : std::string(tc.text);
        EXPECT_EQ(with_trailing_space(tc.text), expected) << tc.text;
    }
    EXPECT_EQ(with_trailing_space(""), "");
}

}  // namespace

/*
 * Pins down how dictated text is compared with replacement triggers. The first tests fix the exact
 * set of edge characters, then the stripping that removes them from both ends of a UTF-8 string.
 * The later ones check that a rule applies when the stripped input equals its trigger, and that an
 * input no rule matches comes back whole. A change to the edge set therefore also changes which
 * phrases trigger a replacement.
 */
#include "replace/replace.hpp"

#include <gtest/gtest.h>

namespace {

using sotto::Replacement;

// Encodes by hand, so that the expected bytes do not depend on the code under test. U+3002 takes
// the three-byte branch: 0xE0 | 3, 0x80 | 0, 0x80 | 2, giving E3 80 82. Surrogates and values
// above U+10FFFF are not checked for, so callers pass real code points.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

TEST(EdgeSet, ExactMembership) {
    std::vector<char32_t> in;
    // All 32 ASCII punctuation characters.
    for (char32_t c = 0x21; c <= 0x7E; ++c)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) in.push_back(c);
    // 0x21 to 0x7E is 94 characters; less 10 digits and 52 letters, 32 remain.
    ASSERT_EQ(in.size(), 32u);
    // White_Space.
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                       0x202F, 0x205F, 0x3000})
        in.push_back(c);
    // The listed punctuation.
    for (char32_t c : {0x00B7, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2026, 0x3001, 0x3002, 0x3008, 0x3009, 0x300A,
                       0x300B, 0x300C, 0x300D, 0x300E, 0x300F, 0xFF01, 0xFF08, 0xFF09, 0xFF0C, 0xFF1A, 0xFF1B, 0xFF1F})
        in.push_back(c);

    // Near misses, many of them next to a member in code point order or alike in looks, so a range
    // drawn too wide in the set shows up here.
    const char32_t out[] = {
        'a',    'Z',    '0',    '9',    0x00,   0x1F,   0x7F,   0x2013,  // en dash
        0xFF0E,                                                          // full-width full stop
        0xFF5E,                                                          // full-width tilde
        0x3010, 0x3011,                                                  // lenticular brackets
        0x3007, 0x3003, 0x3010, 0x200B, 0x2060, 0xFEFF, 0x2015, 0x2016, 0x201A,  0x201E, 0x2025, 0x2027, 0x00B6,
        0x00B8, 0xFF00, 0xFF02, 0xFF0D, 0xFF0F, 0xFF1C, 0xFF1E, 0xFF5B, 0x1F600, 0x90AE, 0x00AD, 0x180E,
    };

    for (char32_t c : in) {
        EXPECT_TRUE(sotto::is_edge_char(c)) << std::hex << static_cast<unsigned>(c);
        // Through the UTF-8 path too: stripped from both ends, kept inside.
        const std::string s = utf8(c) + utf8(c) + "x" + utf8(c) + "y" + utf8(c);
        // The doubled character in front shows that stripping goes on past the first one; the one
        // between x and y must survive.
        EXPECT_EQ(sotto::strip_edge_punctuation(s), "x" + utf8(c) + "y") << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : out) {
        EXPECT_FALSE(sotto::is_edge_char(c)) << std::hex << static_cast<unsigned>(c);
        // The space and the full stop are edge characters, so stripping has work to do at both
        // ends and must then halt exactly at c.
        const std::string s = " " + utf8(c) + "x" + utf8(c) + "。";
        EXPECT_EQ(sotto::strip_edge_punctuation(s), utf8(c) + "x" + utf8(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(StripEdgePunctuation, ReturnsAViewIntoTheInput) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", ""},
        {"。", ""},
        {"...", ""},
        {" \t\n。！？", ""},
        {"「邮箱」！", "邮箱"},
        {"  hello, world.  ", "hello, world"},
        {"邮箱……", "邮箱"},
        {"—“引用”—", "引用"},
        {"a", "a"},
        {"邮箱\xEF\xBC\x8E", "邮箱\xEF\xBC\x8E"},                          // U+FF0E stays
        {"\xE2\x80\x93邮箱\xE2\x80\x93", "\xE2\x80\x93邮箱\xE2\x80\x93"},  // U+2013 stays
        {"【邮箱】", "【邮箱】"},
        // Broken UTF-8 is not edge punctuation and stops the stripping.
        {"。\xFF邮箱\xE3\x80。", "\xFF邮箱\xE3\x80"},
        {"\x80。", "\x80"},
        {"。邮箱\x82", "邮箱\x82"},  // stray continuation byte at the end
        {"\xC0\xAE.", "\xC0\xAE"},   // overlong '.' is not '.'
    };
    for (const auto& tc : cases) {
        // The result points into its argument, so the input needs a named string that outlives the
        // checks below.
        const std::string input(tc.in);
        const std::string_view result = sotto::strip_edge_punctuation(input);
        EXPECT_EQ(result, tc.out) << input;
        // An empty view has no characters to locate, so its pointer is left unchecked.
        if (!result.empty()) {
            EXPECT_GE(result.data(), input.data());
            EXPECT_LE(result.data() + result.size(), input.data() + input.size());
        }
    }
}

// Stripping serves the comparison only. "hello." is compared as "hello" and replaced along with
// its full stop, while "Hello." matches nothing and keeps its own.
TEST(ApplyReplacements, WholePhraseMatchesOnly) {
    const std::vector<Replacement> rules{{"邮箱", "me@example.com"}, {"hello", "Hello there"}};
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"邮箱", "me@example.com"},
        {"邮箱。", "me@example.com"},
        {"「邮箱」！", "me@example.com"},
        {" 邮箱 ", "me@example.com"},
        {"邮箱…", "me@example.com"},
        {"我的邮箱", "我的邮箱"},
        {"邮箱地址。", "邮箱地址。"},
        {"Hello.", "Hello."},  // case-sensitive; the input comes back whole
        {"hello.", "Hello there"},
        {"邮箱\xEF\xBC\x8E", "邮箱\xEF\xBC\x8E"},  // U+FF0E is part of the phrase
        {"邮箱\xE2\x80\x93", "邮箱\xE2\x80\x93"},  // so is U+2013
        {"", ""},
        {"。", "。"},
    };
    for (const auto& tc : cases) EXPECT_EQ(sotto::apply_replacements(tc.in, rules), tc.out) << tc.in;
}

// Rules are tried in list order. Only the input is stripped: "邮箱。" becomes "邮箱", which differs
// from the trigger "邮箱。", so a trigger that begins or ends with an edge character can never match.
TEST(ApplyReplacements, FirstMatchWinsAndTriggersAreNotStripped) {
    const std::vector<Replacement> rules{{"签名", "first"}, {"签名", "second"}, {"邮箱。", "never"}};
    EXPECT_EQ(sotto::apply_replacements("签名！", rules), "first");
    EXPECT_EQ(sotto::apply_replacements("邮箱。", rules), "邮箱。");
    EXPECT_EQ(sotto::apply_replacements("邮箱", rules), "邮箱");
}

// An input made up of edge characters strips to nothing and so equals the empty trigger. U+FF0E is
// not in the set, so it counts as content.
TEST(ApplyReplacements, EmptyTriggerMatchesOnlyEmptyOrPunctuationInputs) {
    const std::vector<Replacement> rules{{"", "(nothing)"}};
    for (const char* in : {"", "。", "...", " \n", "「」"})
        EXPECT_EQ(sotto::apply_replacements(in, rules), "(nothing)") << in;
    for (const char* in : {"a", "。a。", "\xEF\xBC\x8E"}) EXPECT_EQ(sotto::apply_replacements(in, rules), in) << in;
}

// " x " and "邮箱。" would come back shortened if the stripped text were returned instead of the
// input.
TEST(ApplyReplacements, NoRulesReturnsEveryInputUnchanged) {
    for (const char* in : {"", "。", "...", "邮箱。", " x "}) EXPECT_EQ(sotto::apply_replacements(in, {}), in) << in;
}

/*
 * Checks how fit_overlay_text shortens a dictation to a given width, keeping its newest end behind
 * an ellipsis and a fixed prefix. The width measure is an argument, so the tests pass columns(),
 * which works from code points and needs no font or display. A table pins the exact result for
 * chosen texts, and a sweep over widths then checks the rules that hold for both a Chinese and an
 * English sentence.
 */
#include "overlay/overlay_text.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace sotto {
namespace {

// Screen columns as a terminal counts them: CJK, full-width forms and emoji take
// two, marks that join the character before them none, everything else one.
int columns(std::string_view text) {
    int n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char c = decode_utf8(text, i);
        // Undecodable input counts as U+FFFD, one column wide, and the index moves on by one byte;
        // a step of zero would never end the loop.
        const char32_t cp = c.length == 0 ? 0xFFFD : c.code_point;
        i += c.length == 0 ? 1 : c.length;
        // Tested before the wide ranges because FE00–FE0F and 1F3FB–1F3FF lie inside them and
        // would otherwise count two.
        if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0x200D ||
            (cp >= 0x1F3FB && cp <= 0x1F3FF)) {
            continue;
        }
        n += (cp >= 0x2E80 && cp <= 0xFFEF) || cp >= 0x1F000 ? 2 : 1;
    }
    return n;
}

constexpr std::string_view kMic = "🎙️ ";  // three columns

TEST(OverlayText, KeepsTheNewestWholeCharactersAfterAnEllipsis) {
    const struct {
        const char* name;
        std::string_view text;
        int available;
        std::string_view shown;  // after the microphone
    } cases[] = {
        {"fits as it is", "今天天气很好", 15, "今天天气很好"},
        {"exactly fits", "今天天气很好", 3 + 12, "今天天气很好"},
        {"Chinese, one column short", "今天天气很好", 14, "…天天气很好"},
        {"Chinese, a long dictation", "我们明天早上九点在公司门口集合然后一起去公园散步", 20, "…后一起去公园散步"},
        {"Chinese is cut between any two characters", "第一句话。第二句话，还有第三句", 20, "…句话，还有第三句"},
        {"a Latin word cut in two starts at the next word", "the quick brown fox jumps over the lazy dog", 20,
         "…the lazy dog"},
        {"a cut at a word's start keeps it", "the quick brown fox jumps over the lazy dog", 27,
         "…jumps over the lazy dog"},
        {"no blank after the ellipsis", "the quick brown fox jumps over the lazy dog", 28,
         "…jumps over the lazy dog"},
        {"punctuation after the cut word goes too", "well, hello there, my friend", 18, "…my friend"},
        {"one word longer than the line is cut inside it", "pneumonoultramicroscopicsilicovolcanoconiosis", 14,
         "…noconiosis"},
        {"Latin after Chinese", "我们用 Python 和 C++ 写代码", 20, "…和 C++ 写代码"},
        {"Chinese after a cut Latin word", "abcdefghij今天很好", 14, "…今天很好"},
        {"a base letter keeps its combining accent", "cafe\u0301", 5, "…e\u0301"},
        {"an emoji keeps its presentation selector", "好的👍️👍️👍️", 8, "…👍️👍️"},
        {"a joined emoji stays whole", "家人👨‍👩‍👧👨‍👩‍👧", 13, "…👨‍👩‍👧"},
        {"nothing fits but the ellipsis", "今天", 5, "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = fit_overlay_text(kMic, c.text, columns, c.available);
        EXPECT_EQ(out, std::string(kMic) + std::string(c.shown));
        EXPECT_TRUE(is_valid_utf8(out));
        if (c.shown != kEllipsis) {
            EXPECT_LE(columns(out), c.available) << out;
        }
    }
}

TEST(OverlayText, TheCutTextAlwaysFitsAndEndsWithTheText) {
    // Every width from the microphone alone to the whole text, in both scripts.
    for (const std::string_view text :
         {std::string_view("我们明天早上九点在公司门口集合"), std::string_view("see you at nine tomorrow morning")}) {
        const int whole = columns(std::string(kMic) + std::string(text));
        // Starts at 3 + 1 + 1 = 5 columns, where no Chinese character fits behind the ellipsis,
        // and runs two past the whole text to cover the uncut branch.
        for (int available = columns(std::string(kMic) + "…x"); available <= whole + 2; ++available) {
            SCOPED_TRACE(available);
            const std::string out = fit_overlay_text(kMic, text, columns, available);
            EXPECT_LE(columns(out), available) << out;
            // Fatal, because substr below throws when the output is shorter than the prefix.
            ASSERT_TRUE(out.starts_with(kMic)) << out;
            const std::string_view rest = std::string_view(out).substr(kMic.size());
            if (available >= whole) {
                EXPECT_EQ(rest, text);
            } else {
                ASSERT_TRUE(rest.starts_with(kEllipsis)) << out;
                // An ellipsis with nothing after it passes too, since every text ends with the
                // empty string.
                EXPECT_TRUE(text.ends_with(rest.substr(kEllipsis.size()))) << out;
            }
        }
    }
}

}  // namespace
}  // namespace sotto

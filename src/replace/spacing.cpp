#include "replace/spacing.hpp"

#include <array>
#include <utility>

#include "common/utf8.hpp"

namespace sotto {

namespace {

constexpr std::array<std::pair<char32_t, char32_t>, 16> kCjkRanges{{
    {0x1100, 0x11FF},    // Hangul Jamo
    {0x2E80, 0x2FDF},    // CJK and Kangxi radicals
    {0x2FF0, 0x2FFF},    // ideographic description characters
    {0x3000, 0x303F},    // CJK symbols and punctuation, ideographic space
    {0x3040, 0x31FF},    // kana, Bopomofo, Hangul compatibility Jamo, Kanbun, strokes
    {0x3200, 0x4DBF},    // enclosed and compatibility CJK, extension A
    {0x4E00, 0x9FFF},    // unified ideographs
    {0xA960, 0xA97F},    // Hangul Jamo extended A
    {0xAC00, 0xD7FF},    // Hangul syllables, Jamo extended B
    {0xF900, 0xFAFF},    // compatibility ideographs
    {0xFE10, 0xFE1F},    // vertical forms
    {0xFE30, 0xFE6F},    // compatibility and small forms
    {0xFF00, 0xFFEF},    // full- and half-width forms
    {0x1AFF0, 0x1B16F},  // kana extended and supplement
    {0x20000, 0x2FFFF},  // ideographs of the supplementary plane
    {0x30000, 0x3FFFF},  // ideographs of the tertiary plane
}};

// Marks used alike after CJK and after Latin text.
bool is_shared_mark(char32_t c) {
    switch (c) {
        case 0x00B7:  // ·
        case 0x2014:  // —
        case 0x2015:  // ―
        case 0x2025:  // ‥
        case 0x2026:  // …
            return true;
        default: return c >= 0x2018 && c <= 0x201F;  // ‘ ’ ‚ ‛ “ ” „ ‟
    }
}

}  // namespace

bool is_cjk_char(char32_t c) {
    for (const auto& [first, last] : kCjkRanges)
        if (c >= first && c <= last) return true;
    return false;
}

std::string with_trailing_space(std::string_view text) {
    if (text.empty()) return {};
    bool last_decides_cjk = false;
    bool ends_in_white_space = false;
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Char ch = decode_utf8(text, i);
        if (ch.length == 0) {
            last_decides_cjk = false;
            ends_in_white_space = false;
            ++i;
            continue;
        }
        ends_in_white_space = is_white_space(ch.code_point);
        if (!is_shared_mark(ch.code_point)) last_decides_cjk = is_cjk_char(ch.code_point);
        i += ch.length;
    }
    std::string out(text);
    if (!ends_in_white_space && !last_decides_cjk) out += ' ';
    return out;
}

}  // namespace sotto

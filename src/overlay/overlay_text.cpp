#include "overlay/overlay_text.hpp"

#include <cstddef>
#include <vector>

#include "common/utf8.hpp"

namespace sotto {
namespace {

// Code points that belong to the character before them.
bool extends_previous(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) ||    // combining diacritical marks
           (c >= 0x1AB0 && c <= 0x1AFF) ||    // their extensions
           (c >= 0x1DC0 && c <= 0x1DFF) ||    // their supplement
           (c >= 0x20D0 && c <= 0x20FF) ||    // combining marks for symbols
           (c >= 0xFE20 && c <= 0xFE2F) ||    // combining half marks
           (c >= 0xFE00 && c <= 0xFE0F) ||    // variation selectors (emoji presentation)
           (c >= 0xE0100 && c <= 0xE01EF) ||  // their supplement
           (c >= 0x1F3FB && c <= 0x1F3FF) ||  // emoji skin tones
           c == 0x200D;                       // zero-width joiner
}

// Letters and digits of scripts that put spaces between words; CJK characters
// are words of their own.
bool is_word_letter(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;  // Latin-1 symbols
    if (c >= 0x2000 && c <= 0x2BFF) return false;          // punctuation, symbols, arrows
    return c < 0x2E80;                                     // CJK and beyond begin here
}

bool is_ascii_punctuation(char32_t c) { return c < 0x80 && c > ' ' && !is_word_letter(c); }

struct Char {
    std::size_t at;
    char32_t code_point;
};

// The characters of `text` that start a new character on screen.
std::vector<Char> cluster_starts(std::string_view text) {
    std::vector<Char> starts;
    char32_t previous = 0;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char c = decode_utf8(text, i);
        if (c.length == 0) c = {0xFFFD, 1};  // a stray byte stands alone
        const bool joined = previous == 0x200D;  // the emoji after a joiner
        if (starts.empty() || (!extends_previous(c.code_point) && !joined)) starts.push_back({i, c.code_point});
        previous = c.code_point;
        i += c.length;
    }
    return starts;
}

}  // namespace

std::string fit_overlay_text(std::string_view prefix, std::string_view text, const TextWidth& width, int available) {
    std::string whole = std::string(prefix) + std::string(text);
    if (width(whole) <= available) return whole;

    const std::string lead = std::string(prefix) + std::string(kEllipsis);
    const std::vector<Char> starts = cluster_starts(text);
    // The longest end that fits, one character at a time from the end.
    std::size_t best = starts.size();
    for (std::size_t k = starts.size(); k-- > 0;) {
        if (width(lead + std::string(text.substr(starts[k].at))) > available) break;
        best = k;
    }
    if (best == starts.size()) return lead;
    // A word cut in two: start at the next word within the part shown instead.
    if (best > 0 && is_word_letter(starts[best - 1].code_point) && is_word_letter(starts[best].code_point)) {
        std::size_t k = best;
        while (k < starts.size() && is_word_letter(starts[k].code_point)) ++k;
        while (k < starts.size() && (is_white_space(starts[k].code_point) || is_ascii_punctuation(starts[k].code_point)))
            ++k;
        if (k < starts.size()) best = k;
    }
    // No blank right after the ellipsis.
    while (best + 1 < starts.size() && is_white_space(starts[best].code_point)) ++best;
    return lead + std::string(text.substr(starts[best].at));
}

}  // namespace sotto

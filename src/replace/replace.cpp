/*
 * Swaps a whole recognised phrase for a fixed text when it equals a rule's trigger. The phrase is
 * first narrowed to a view without its edge characters, then compared with the triggers in order.
 * The stripping serves the comparison only, so unmatched text comes back with its punctuation.
 */
#include "replace/replace.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace sotto {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

bool is_ascii_punctuation(char32_t c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool is_listed_punctuation(char32_t c) {
    switch (c) {
        case 0x00B7:  // ·
        case 0x2014:  // —
        case 0x2018:
        case 0x2019:  // ‘ ’
        case 0x201C:
        case 0x201D:  // “ ”
        case 0x2026:  // …
        case 0x3001:
        case 0x3002:  // 、 。
        case 0xFF01:  // ！
        case 0xFF08:
        case 0xFF09:  // （ ）
        case 0xFF0C:  // ，
        case 0xFF1A:
        case 0xFF1B:  // ： ；
        case 0xFF1F:  // ？
            return true;
        default: return c >= 0x3008 && c <= 0x300F;  // 〈 〉 《 》 「 」 『 』
    }
}

}  // namespace

bool is_edge_char(char32_t c) { return is_white_space(c) || is_ascii_punctuation(c) || is_listed_punctuation(c); }

std::string_view strip_edge_punctuation(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char c = decode_utf8(text, begin);
        // A length of 0 ends the stripping too; otherwise begin would stand still and the loop
        // would not end.
        if (c.length == 0 || !is_edge_char(c.code_point)) break;
        begin += c.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        // The decoded length must cover exactly the bytes stepped over. In "." followed by a stray
        // 0x80, two bytes were stepped over but "." is one long, so the stripping stops.
        const Utf8Char c = decode_utf8(text.substr(0, end), start);
        if (c.length != end - start || !is_edge_char(c.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules) {
    if (rules.empty()) return std::string(text);
    const std::string_view core = strip_edge_punctuation(text);
    // With the trigger "hello", the text "hello。" becomes the replacement alone, without the "。".
    for (const auto& rule : rules)
        if (rule.trigger == core) return rule.replacement;
    return std::string(text);
}

}  // namespace sotto

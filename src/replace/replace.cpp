#include "replace/replace.hpp"

#include <cstdint>

namespace sotto {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point of `len` bytes starting at s[i]; kInvalid when those
// bytes are not one well-formed UTF-8 sequence.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp;
    switch (len) {
        case 1: return b0 < 0x80 ? b0 : kInvalid;
        case 2:
            if ((b0 & 0xE0) != 0xC0) return kInvalid;
            cp = b0 & 0x1F;
            break;
        case 3:
            if ((b0 & 0xF0) != 0xE0) return kInvalid;
            cp = b0 & 0x0F;
            break;
        case 4:
            if ((b0 & 0xF8) != 0xF0) return kInvalid;
            cp = b0 & 0x07;
            break;
        default: return kInvalid;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(b)) return kInvalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return kInvalid;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
    return cp;
}

std::size_t lead_length(unsigned char b0) {
    if (b0 < 0x80) return 1;
    if ((b0 & 0xE0) == 0xC0) return 2;
    if ((b0 & 0xF0) == 0xE0) return 3;
    if ((b0 & 0xF8) == 0xF0) return 4;
    return 0;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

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
        const std::size_t len = lead_length(static_cast<unsigned char>(text[begin]));
        if (len == 0 || begin + len > text.size()) break;
        const char32_t cp = decode(text, begin, len);
        if (cp == kInvalid || !is_edge_char(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
        const std::size_t len = end - start;
        if (lead_length(static_cast<unsigned char>(text[start])) != len) break;
        const char32_t cp = decode(text, start, len);
        if (cp == kInvalid || !is_edge_char(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules) {
    if (rules.empty()) return std::string(text);
    const std::string_view core = strip_edge_punctuation(text);
    for (const auto& rule : rules)
        if (rule.trigger == core) return rule.replacement;
    return std::string(text);
}

}  // namespace sotto

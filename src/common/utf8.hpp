#pragma once
// UTF-8 text: decoding one character at a time, validity, white space.

#include <cstddef>
#include <string>
#include <string_view>

namespace sotto {

// One character decoded from UTF-8: its code point and its length in bytes.
// `length` is 0 when the bytes are not one well-formed UTF-8 sequence (a stray
// continuation byte, a sequence cut short, an overlong form, a surrogate or a
// value above U+10FFFF).
struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The character that starts at byte `i` of `text` (i < text.size()).
Utf8Char decode_utf8(std::string_view text, std::size_t i);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// Unicode white space (the White_Space property): ASCII white space, NEL,
// no-break spaces, the typographic spaces, line and paragraph separators and
// the ideographic space U+3000.
bool is_white_space(char32_t c);

// True when `text` is empty or valid UTF-8 made only of white space.
bool is_blank(std::string_view text);

}  // namespace sotto

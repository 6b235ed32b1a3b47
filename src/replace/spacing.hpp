#pragma once
// The space that keeps one dictation apart from the next in scripts written with
// spaces between words. Chinese, Japanese and Korean text runs on without one.

#include <string>
#include <string_view>

namespace sotto {

// Han (with radicals, compatibility ideographs and the supplementary planes),
// kana, Bopomofo, Hangul, CJK symbols and punctuation (、。「」 and the ideographic
// space), enclosed and compatibility CJK, CJK vertical and small forms, and the
// full- and half-width forms (，！？ＡＢ１ and half-width kana).
bool is_cjk_char(char32_t c);

// `text` with one ASCII space after it, unless it is empty, ends in white space, or
// its last character that decides is CJK. The typographic marks Chinese shares with
// other scripts (… — ‘ ’ “ ” ·) do not decide when they end the text: 他说“好的”
// takes no space, "ok…" does. An invalid UTF-8 byte counts as a character that is
// not CJK.
std::string with_trailing_space(std::string_view text);

}  // namespace sotto

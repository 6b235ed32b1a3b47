#pragma once
// Replacement rules: a whole spoken phrase (apart from punctuation and blanks at
// its two ends) turned into a fixed text.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace sotto {

// True for the characters stripped from the two ends of a recognised text:
// Unicode white space, ASCII punctuation, and common CJK and typographic
// punctuation (middle dot, em dash, curly quotes, ellipsis, 、。〈〉《》「」『』！（），：；？).
bool is_edge_char(char32_t c);

// `text` without its leading and trailing runs of edge characters; a view into
// `text`. Works on whole UTF-8 code points; an invalid byte counts as a normal
// character and stops the stripping.
std::string_view strip_edge_punctuation(std::string_view text);

// The replacement of the first rule whose trigger equals the stripped text
// exactly, or the input unchanged when no rule matches.
std::string apply_replacements(std::string_view text, const std::vector<Replacement>& rules);

}  // namespace sotto

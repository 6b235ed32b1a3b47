#pragma once
// The first line of a secret file (a token), without surrounding blanks.

#include <optional>
#include <string>
#include <string_view>

namespace sotto {

// The first line of `text` with spaces, tabs and a CR trimmed; nullopt when that
// leaves nothing.
inline std::optional<std::string> first_line_trimmed(std::string_view text) {
    constexpr std::string_view blank = " \t\r";
    text = text.substr(0, text.find('\n'));
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(first, text.find_last_not_of(blank) - first + 1));
}

}  // namespace sotto

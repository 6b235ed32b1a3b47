/*
 * Reads a process identifier out of a lock file's text, trimming the ends first and then taking
 * digits only.
 */
#include "platform/single_instance.hpp"

#include <charconv>

namespace sotto::platform {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(kSpace);
    // Blank text ends here, so the search from the back below is sure to find a character.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

std::optional<std::uint32_t> parse_lock_owner(std::string_view content) {
    const std::string_view digits = trim(content);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;  // no sign, no blanks inside
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // With digits only, overflow is what fails here: "4294967295" is accepted, "4294967296" gives
    // nothing.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace sotto::platform

// What a lock file's content means, when to prompt.

#include <gtest/gtest.h>

#include "platform/keyboard_access.hpp"
#include "platform/single_instance.hpp"

namespace sotto::platform {
namespace {

// Blanks, tabs and line ends around the number are dropped, and what is left must be decimal
// digits alone: a sign, an inner gap or a 0x prefix voids the whole text. 4294967295 is the
// largest 32-bit value and parses; one more gives nullopt, not a wrap to 0.
TEST(LockOwner, ParsesTheTrimmedDecimalIdentifier) {
    const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
        {"1234", 1234u},
        {" 42\n", 42u},
        {"\t7\r\n", 7u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},  // beyond 32 bits
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"12 34", std::nullopt},
        {"12abc", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(parse_lock_owner(text), expected);
    }
}

// The full truth table of the two flags: either one being true holds the prompt back.
TEST(AccessibilityPrompt, OnlyWhenNotTrustedAndNeverShownBefore) {
    EXPECT_TRUE(should_show_accessibility_prompt(false, false));
    EXPECT_FALSE(should_show_accessibility_prompt(false, true));
    EXPECT_FALSE(should_show_accessibility_prompt(true, false));
    EXPECT_FALSE(should_show_accessibility_prompt(true, true));
}

}  // namespace
}  // namespace sotto::platform

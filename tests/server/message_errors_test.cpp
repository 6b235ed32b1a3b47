/*
 * Runs invalid_message_reason over broken and misshapen messages and checks the exact wording it
 * returns. A table pairs each text with its expected reason, so a changed word or byte position
 * fails here. The same loop then looks for the start of two planted secrets in the result, to show
 * that the reason describes the fault without repeating the input. A second test does the same for
 * 200000 levels of nesting, without the secrets.
 */
#include "server/message_errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sotto::server {
namespace {

// The secret each message carries: it must never come back in the description.
const std::string kSecret = "Zq8vT3kLm9Xw";
// Only digits, so it can stand unquoted in a message as a valid JSON number; kSecret without
// quotes would be a syntax error.
const std::string kSecretNumber = "73192846501";

TEST(InvalidMessageReason, NamesTheFaultAndQuotesNothing) {
    // Positions count from 1 and point at the byte that breaks the syntax. The opening up to the
    // token's quote is 37 bytes, so with the 12 of kSecret a cut-off message ends at byte 49. A
    // control character after the secret is byte 50.
    const struct {
        std::string text;
        std::string reason;
    } cases[] = {
        // Cut off inside the token, and other broken JSON: only the position.
        {R"({"type":"start","lang":"en","token":")" + kSecret,
         "not valid JSON (syntax error at byte 49 of 49: the message ends too early)"},
        {R"({"type":"start","lang":"en","token":)" + kSecret + "}", "not valid JSON (syntax error at byte 37 of 49)"},
        {kSecret, "not valid JSON (syntax error at byte 1 of 12)"},
        {"", "not valid JSON (the message is empty)"},
        {R"({"type":"end")", "not valid JSON (syntax error at byte 13 of 13: the message ends too early)"},
        {" \t\n", "not valid JSON (syntax error at byte 3 of 3: the message ends too early)"},
        {R"({"type":"start","lang":"en","token":")" + kSecret + "\x01\"}",
         "not valid JSON (syntax error at byte 50 of 52)"},
        {R"({"type":"start","lang":"en","token":")" + kSecret + "\"} " + kSecret,
         "not valid JSON (syntax error at byte 53 of 64)"},
        // Well-formed JSON of the wrong shape.
        {"[\"" + kSecret + "\"]", "expected a JSON object with a \"type\" key, got an array"},
        {"\"" + kSecret + "\"", "expected a JSON object with a \"type\" key, got a string"},
        {kSecretNumber, "expected a JSON object with a \"type\" key, got a number"},
        {R"({"lang":"en","token":")" + kSecret + "\"}", "missing field `type`"},
        {R"({"type":")" + kSecret + "\"}", "unknown message type, expected `start` or `end`"},
        {R"({"type":)" + kSecretNumber + "}", "field `type` is not a string"},
        {R"({"type":"start","type":"start","lang":"en"})", "duplicate field `type`"},
        {R"({"type":"start","token":")" + kSecret + "\"}", "missing field `lang`"},
        {R"({"type":"start","lang":{"token":")" + kSecret + "\"}}", "field `lang` is not a string"},
        {R"({"type":"start","lang":"en","lang":"de"})", "duplicate field `lang`"},
        // The token as something other than a string.
        {R"({"type":"start","lang":"en","token":)" + kSecretNumber + "}", "field `token` is not a string"},
        {R"({"type":"start","lang":"en","token":-)" + kSecretNumber + ".5e3}", "field `token` is not a string"},
        {R"({"type":"start","lang":"en","token":[")" + kSecret + "\"]}", "field `token` is not a string"},
        {R"({"type":"start","lang":"en","token":")" + kSecret + R"(","token":"x"})", "duplicate field `token`"},
        // Keys nested deeper, or unknown, do not count as the protocol's fields.
        {R"({"type":"start","x":{"lang":"en","token":5},"lang":"en","token":7})", "field `token` is not a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto reason = invalid_message_reason(c.text);
        EXPECT_EQ(reason, c.reason);
        // Four characters are enough to catch a reason that quotes just a piece of the input.
        EXPECT_EQ(reason.find(kSecret.substr(0, 4)), std::string::npos);
        EXPECT_EQ(reason.find(kSecretNumber.substr(0, 4)), std::string::npos);
    }
}

TEST(InvalidMessageReason, DeepNestingIsDescribedWithoutRecursion) {
    // A recursive parser would need one call per level. The closed brackets are valid JSON, so the
    // fault is the shape; in the row of braces the second stands where a key must begin, hence
    // byte 2.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(invalid_message_reason(deep), "expected a JSON object with a \"type\" key, got an array");
    EXPECT_EQ(invalid_message_reason(std::string(200000, '{')), "not valid JSON (syntax error at byte 2 of 200000)");
}

}  // namespace
}  // namespace sotto::server

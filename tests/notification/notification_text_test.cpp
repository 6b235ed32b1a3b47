// The notification body: shown literally, on one line, whatever the text holds.
#include "notification/notification_text.hpp"

#include <gtest/gtest.h>

namespace {

using sotto::notification::notification_body;

TEST(NotificationBody, EscapesMarkupAndJoinsLines) {
    const struct {
        const char* message;
        const char* body;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"line one\nline two\nline three", "line one line two line three"},
        {"trailing\n", "trailing "},
        {"\n\n", "  "},
        {"say \"hi\"", "say \"hi\""},            // quotes stay
        {"C:\\path\\\"x\"", "C:\\path\\\"x\""},  // backslash before a quote stays
        {"a < b > c", "a &lt; b &gt; c"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"&amp; already", "&amp;amp; already"},  // escaped once more, shown as typed
        {"<a href=\"x\">link</a>", "&lt;a href=\"x\"&gt;link&lt;/a&gt;"},
        {"tab\there", "tab\there"},
        {"cr\r\nlf", "cr\r lf"},  // only line feeds are joined
        {"你好，世界\n第二行 <>&", "你好，世界 第二行 &lt;&gt;&amp;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(notification_body(c.message), c.body) << "message: " << c.message;
    }
}

}  // namespace

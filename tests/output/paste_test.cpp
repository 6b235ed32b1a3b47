// The platform-neutral half of text output: the entry point and the terminal table.

#include "output/paste.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "support/test_support.hpp"

namespace sotto::output {
namespace {

TEST(PasteText, EmptyTextIsASuccessWithoutInjecting) {
    // Counts how often the injector runs, so the test tells a success that skipped injection from
    // one that went through it. The restore flag is true here and still leads to no call.
    int calls = 0;
    const Status s = paste_text("", true, [&](const std::string&, bool) -> Status {
        ++calls;
        return {};
    });
    EXPECT_TRUE(s);
    EXPECT_EQ(calls, 0);
}

TEST(PasteText, LogsTheFirstFiftyCharactersAndTheCountThenInjects) {
    test::LogCapture log;
    // The expected line is logged at debug level, so the logger has to let that through. The level
    // is set to info again at the end because the logger is looked up by name and outlives this
    // test.
    get_logger("sotto::output")->set_level(spdlog::level::debug);
    std::string cjk;
    // Each of these characters takes three bytes in UTF-8, so 60 characters are 180 bytes and the
    // first 50 are 150. A limit counted in bytes would cut the text after 16 characters and fail
    // the log check below.
    for (int i = 0; i < 60; ++i) cjk += (i % 2 == 0) ? "语" : "音";
    std::string first50;
    for (int i = 0; i < 50; ++i) first50 += (i % 2 == 0) ? "语" : "音";

    std::vector<std::pair<std::string, bool>> injected;
    auto inject = [&](const std::string& t, bool restore) -> Status {
        injected.emplace_back(t, restore);
        // Failing after recording the call shows two things at once: the injector gets the whole
        // text rather than the logged prefix, and its error reaches the caller unchanged.
        return Error("Failed to set clipboard text");
    };
    const Status s = paste_text(cjk, true, inject);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Failed to set clipboard text");
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0], std::make_pair(cjk, true));
    // The newline in the expected text proves that nothing follows the 50th character, neither a
    // 51st nor an ellipsis.
    EXPECT_TRUE(log.contains("DEBUG sotto::output] Injecting text (60 chars): " + first50 + "\n")) << log.text();

    EXPECT_TRUE(paste_text("hi 👋", false, [](const std::string&, bool) -> Status { return {}; }));
    // Four characters but seven bytes, as the emoji alone takes four.
    EXPECT_TRUE(log.contains("Injecting text (4 chars): hi 👋\n")) << log.text();
    get_logger("sotto::output")->set_level(spdlog::level::info);
}

TEST(PasteText, Utf8CountsAndPrefixes) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    EXPECT_EQ(utf8_length("中文😀"), 3u);
    EXPECT_EQ(utf8_prefix("中文😀x", 3), "中文😀");
    // A limit beyond the end gives back the whole string.
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(utf8_prefix("ab", 0), "");
}

TEST(PasteKeystroke, TerminalsByWmClass) {
    struct Case {
        std::string instance, window_class;
        PasteKeystroke expected;
    };
    // The two xterm rows share an instance and differ only in class. The "xtermish" row rules out
    // matching by prefix or substring, and the empty pair shows that an unidentified window gets
    // the ordinary Control+V.
    const std::vector<Case> cases = {
        {"gnome-terminal-server", "Gnome-terminal", PasteKeystroke::ControlShiftV},
        {"konsole", "konsole", PasteKeystroke::ControlShiftV},
        {"xfce4-terminal", "Xfce4-terminal", PasteKeystroke::ControlShiftV},
        {"lxterminal", "Lxterminal", PasteKeystroke::ControlShiftV},
        {"tilix", "Tilix", PasteKeystroke::ControlShiftV},
        {"terminator", "Terminator", PasteKeystroke::ControlShiftV},
        {"kitty", "kitty", PasteKeystroke::ControlShiftV},
        {"Alacritty", "Alacritty", PasteKeystroke::ControlShiftV},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", PasteKeystroke::ControlShiftV},
        {"foot", "foot", PasteKeystroke::ControlShiftV},
        {"st-256color", "st-256color", PasteKeystroke::ControlShiftV},
        {"xterm", "XTerm", PasteKeystroke::ShiftInsert},
        {"xterm", "UXTerm", PasteKeystroke::ShiftInsert},
        {"urxvt", "URxvt", PasteKeystroke::ShiftInsert},
        {"sotto-paste-target", "sotto-paste-target", PasteKeystroke::ControlV},
        {"navigator", "firefox", PasteKeystroke::ControlV},
        {"", "", PasteKeystroke::ControlV},
        {"xtermish", "Xtermish", PasteKeystroke::ControlV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window_class);
        EXPECT_EQ(paste_keystroke_for(c.instance, c.window_class), c.expected);
    }
}

}  // namespace
}  // namespace sotto::output

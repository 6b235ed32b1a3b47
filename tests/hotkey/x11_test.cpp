// The X11 keyboard observer under a private Xvfb: chords injected with XTest reach
// the report function exactly once per press and release, and the keys still
// reach the focused window.

#include "hotkey/platform/linux_x11.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/own_events.hpp"
#include "hotkey/tracker.hpp"
#include "reports.hpp"
#include "output/platform/linux_x11.hpp"
#include "support/x_display.hpp"
#include "support/x_keyboard.hpp"

namespace sotto::hotkey {
namespace {

using namespace std::chrono_literals;

TEST(HotkeyX11Install, FailsWithTheAccessMessageWithoutADisplay) {
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    X11Hotkey hotkey;
    Status installed = hotkey.install(HotkeyConfig{}, &record);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "无法创建全局键盘监听：无法连接 X 显示（DISPLAY）。\n\n请在你的桌面会话中启动 Sotto；"
              "在 Wayland 桌面上请改用 sotto --ptt 快捷键绑定。");
    reset_state();
}

class HotkeyX11 : public ReportsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << x_.failure();
        ASSERT_TRUE(keys_.ok());
        ReportsTest::SetUp();
        clear_own_key_events();
    }

    void install(std::vector<std::string> modifiers, std::string key) {
        ASSERT_TRUE(hotkey_.install(chord(std::move(modifiers), std::move(key)), &record));
    }
    // Pumps the observer (as the main loop does) until `cond` holds.
    bool pump_until(const std::function<bool()>& cond) {
        return test::wait_until(
            [&] {
                hotkey_.dispatch_pending();
                return cond();
            },
            20s);
    }
    // Injects key events ("+Control_L" presses, "-Control_L" releases) and waits
    // until the observer has seen at least that many.
    void inject(const std::vector<std::string>& events) {
        const std::uint64_t before = hotkey_.events_seen();
        for (const std::string& e : events) {
            if (e[0] == '+') keys_.press(e.substr(1));
            else keys_.release(e.substr(1));
        }
        ASSERT_TRUE(pump_until([&] { return hotkey_.events_seen() >= before + events.size(); }))
            << "observer saw " << hotkey_.events_seen() - before << " of " << events.size() << " events";
    }

    test::XDisplay x_;
    test::XKeyboard keys_;
    X11Hotkey hotkey_;
};

TEST_F(HotkeyX11, ChordsReportExactlyOnePressAndOneRelease) {
    struct Case {
        std::string what;
        std::vector<std::string> modifiers;
        std::string key;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"default chord, modifier first", {"ctrl"}, "LCmd", {"+Control_L", "+Super_L", "-Super_L", "-Control_L"}},
        {"default chord, main key first, modifier let go first",
         {"ctrl"},
         "LCmd",
         {"+Super_L", "+Control_L", "-Control_L", "-Super_L"}},
        {"right control", {"ctrl"}, "LCmd", {"+Control_R", "+Super_L", "-Control_R", "-Super_L"}},
        {"right command", {"ctrl"}, "RCmd", {"+Control_L", "+Super_R", "-Super_R", "-Control_L"}},
        {"option and space", {"alt"}, "Space", {"+Alt_L", "+space", "-space", "-Alt_L"}},
        {"shift and F5", {"shift"}, "F5", {"+Shift_R", "+F5", "-F5", "-Shift_R"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reports().clear();
        install(c.modifiers, c.key);
        inject(c.events);
        EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
    }
}

TEST_F(HotkeyX11, AutoRepeatAndSingleKeysReportNothing) {
    install({"alt"}, "Space");
    // The main key alone, repeating; the modifier alone.
    inject({"+space", "+space", "+space", "-space", "+Alt_L", "-Alt_L"});
    EXPECT_TRUE(reports().empty());
    // The chord with a repeating main key, and a second release.
    inject({"+Alt_L", "+space", "+space", "+space"});
    EXPECT_EQ(reports(), std::vector<bool>{true});
    inject({"-space", "-space", "-Alt_L"});
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
}

TEST_F(HotkeyX11, AfterUninstallNothingIsReported) {
    install({"ctrl"}, "LCmd");
    hotkey_.uninstall();
    inject({"+Control_L", "+Super_L", "-Super_L", "-Control_L"});
    EXPECT_TRUE(reports().empty());
}

TEST_F(HotkeyX11, KeysStillReachTheFocusedWindowAndAPasteWithTheChordHeldIsNotASecondPress) {
    ASSERT_TRUE(x_.start_window_manager());
    test::TempDir dir;
    test::PasteTarget target(dir.path());
    ASSERT_TRUE(target.wait_ready()) << target.log();
    install({"ctrl"}, "LCmd");

    inject({"+a", "-a", "+b", "-b"});
    EXPECT_TRUE(target.wait_text("ab")) << target.text();

    // The duration limit ends a dictation while the chord is still held: the
    // paste must reach the target as plain Control+V and not look like a chord.
    inject({"+Control_L", "+Super_L"});
    ASSERT_EQ(reports(), std::vector<bool>{true});
    output::X11TextOutput out;
    ASSERT_TRUE(out.paste_text("-held", false));
    EXPECT_TRUE(target.wait_text("ab-held")) << target.text();
    inject({"-Super_L", "-Control_L"});
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace sotto::hotkey

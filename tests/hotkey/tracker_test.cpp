// The key tables and the chord tracker, fed with the events a keyboard observer
// would deliver.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hotkey/keys.hpp"
#include "hotkey/tracker.hpp"
#include "reports.hpp"
#include "support/test_support.hpp"

namespace sotto::hotkey {
namespace {

TEST(HotkeyKeys, MainKeysMapToCodesFlagsAndDisplayNames) {
    struct Case {
        std::string name;
        std::uint16_t code;
        std::uint64_t flag;
        std::string display;
    };
    // Names match exactly: space and lcmd in lower case, like Enter, F13 and the empty name, fall
    // back to code 0x37 and the display name Left Win. The flag is non-zero for the command keys,
    // which arrive as FlagsChanged events, and 0 for keys that arrive as KeyDown and KeyUp.
    const std::vector<Case> cases = {
        {"LCmd", 0x37, 0x100000, "Left Cmd"},
        {"Left Cmd", 0x37, 0x100000, "Left Cmd"},
        {"RCmd", 0x36, 0x100000, "Right Cmd"},
        {"Right Cmd", 0x36, 0x100000, "Right Cmd"},
        {"LWin", 0x37, 0x100000, "Left Win"},
        {"RWin", 0x36, 0x100000, "Right Win"},
        {"Left Win", 0x37, 0x100000, "Left Win"},
        {"Right Win", 0x37, 0x100000, "Right Win"},
        {"Space", 0x31, 0, "Space"},
        {"F1", 0x7A, 0, "F1"},
        {"F2", 0x78, 0, "F2"},
        {"F3", 0x63, 0, "F3"},
        {"F4", 0x76, 0, "F4"},
        {"F5", 0x60, 0, "F5"},
        {"F6", 0x61, 0, "F6"},
        {"F7", 0x62, 0, "F7"},
        {"F8", 0x64, 0, "F8"},
        {"F9", 0x65, 0, "F9"},
        {"F10", 0x6D, 0, "F10"},
        {"F11", 0x67, 0, "F11"},
        {"F12", 0x6F, 0, "F12"},
        {"Enter", 0x37, 0x100000, "Left Win"},
        {"space", 0x37, 0x100000, "Left Win"},
        {"lcmd", 0x37, 0x100000, "Left Win"},
        {"F13", 0x37, 0x100000, "Left Win"},
        {"", 0x37, 0x100000, "Left Win"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_to_keycode(c.name), (MainKeyCode{c.code, c.flag}));
        EXPECT_EQ(normalize_key_display(c.name), c.display);
    }
    // What the settings window offers maps back onto itself.
    for (std::string_view name : kMainKeyDisplayNames) EXPECT_EQ(normalize_key_display(name), name);
    EXPECT_EQ(kMainKeyDisplayNames.front(), "Left Cmd");
    EXPECT_EQ(kMainKeyDisplayNames.back(), "F12");
}

TEST(HotkeyKeys, ModifiersMapCaseInsensitivelyAndFallBackToControl) {
    // The fields are the left key's code, the right key's code and the flag bit both share, so
    // either side can satisfy the chord.
    const ModifierCode control{0x3B, 0x3E, 0x40000};
    const ModifierCode option{0x3A, 0x3D, 0x80000};
    const ModifierCode shift{0x38, 0x3C, 0x20000};
    const std::vector<std::pair<std::string, ModifierCode>> cases = {
        {"ctrl", control}, {"Control", control}, {"CTRL", control}, {"alt", option},  {"Option", option},
        {"shift", shift},  {"SHIFT", shift},     {"win", control},  {"cmd", control}, {"", control},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(modifier_to_keycode(name), expected);
    }
}

// One keyboard event. For FlagsChanged the type does not tell press from release: flags holds the
// mask after the change, so {kFlags, 0x3B, C} is control going down and {kFlags, 0x3B, 0} is
// control going up.
struct Ev {
    EventType type;
    std::uint16_t code;
    std::uint64_t flags;
};
constexpr auto kDown = EventType::KeyDown;
constexpr auto kUp = EventType::KeyUp;
constexpr auto kFlags = EventType::FlagsChanged;
// Combined with |, these give the mask while several keys are held: C | M is control and command
// together.
constexpr std::uint64_t C = kFlagControl, O = kFlagOption, S = kFlagShift, M = kFlagCommand;

// The base fixture resets the tracker and empties the reports before a test; both are
// process-wide, so state would otherwise leak between tests.
class Tracker : public ReportsTest {
protected:
    // Hands record to the tracker, so a report ends up as one bool in reports(): true for a press,
    // false for a release.
    void install(std::vector<std::string> modifiers, std::string key) {
        configure(chord(std::move(modifiers), std::move(key)), &record);
    }
    // Calls event_callback directly on the test's thread; the checks read the reports right after
    // it returns, so the tracker has to report within the call.
    static void feed(const std::vector<Ev>& events) {
        for (const Ev& e : events) event_callback(e.type, e.code, e.flags);
    }
};

TEST_F(Tracker, ConfigureLogsTheCodes) {
    test::LogCapture log;
    install({"ctrl"}, "LCmd");
    EXPECT_TRUE(log.contains("INFO  sotto::hotkey::platform] Hotkey configured: modifier_kc=0x3B trigger_kc=0x37"))
        << log.text();
    // An empty modifier list is configured as control, hence 0x3B and the flag C. F10 has no flag
    // bit, so the trigger flag must go back to 0 after LCmd had set one.
    install({}, "F10");
    EXPECT_TRUE(log.contains("Hotkey configured: modifier_kc=0x3B trigger_kc=0x6D")) << log.text();
    EXPECT_EQ(MODIFIER_FLAG.load(), C);
    EXPECT_EQ(TRIGGER_FLAG.load(), 0u);
}

TEST_F(Tracker, ChordsReportOnePressAndOneRelease) {
    struct Case {
        std::string what;
        std::vector<std::string> modifiers;
        std::string key;
        std::vector<Ev> events;
        std::vector<bool> expected;
    };
    // Keys may go down in either order, and the first one let go ends the chord; the second
    // release adds nothing. Auto-repeat sends further KeyDown events, which must not report again.
    // The two command keys share the bit M: when left is released while right is still down, the
    // mask stays C | M, so no release is reported. The release of right has code 0x36, not the
    // trigger's 0x37, and is ignored too, so false comes when control goes up and the mask is 0.
    const std::vector<Case> cases = {
        {"control then left command, command released",
         {"ctrl"},
         "LCmd",
         {{kFlags, 0x3B, C}, {kFlags, 0x37, C | M}, {kFlags, 0x37, C}, {kFlags, 0x3B, 0}},
         {true, false}},
        {"control then left command, control released",
         {"ctrl"},
         "LCmd",
         {{kFlags, 0x3B, C}, {kFlags, 0x37, C | M}, {kFlags, 0x3B, M}, {kFlags, 0x37, 0}},
         {true, false}},
        {"left command then control",
         {"ctrl"},
         "LCmd",
         {{kFlags, 0x37, M}, {kFlags, 0x3B, C | M}, {kFlags, 0x3B, M}, {kFlags, 0x37, 0}},
         {true, false}},
        {"right control counts",
         {"ctrl"},
         "LCmd",
         {{kFlags, 0x3E, C}, {kFlags, 0x37, C | M}, {kFlags, 0x3E, M}, {kFlags, 0x37, 0}},
         {true, false}},
        {"option and space, auto-repeat",
         {"alt"},
         "Space",
         {{kFlags, 0x3A, O}, {kDown, 0x31, O}, {kDown, 0x31, O}, {kDown, 0x31, O}, {kUp, 0x31, O}, {kFlags, 0x3A, 0}},
         {true, false}},
        {"space then option, option released first",
         {"alt"},
         "Space",
         {{kDown, 0x31, 0}, {kFlags, 0x3A, O}, {kFlags, 0x3A, 0}, {kUp, 0x31, 0}},
         {true, false}},
        {"right option counts",
         {"option"},
         "F5",
         {{kFlags, 0x3D, O}, {kDown, 0x60, O}, {kUp, 0x60, O}, {kFlags, 0x3D, 0}},
         {true, false}},
        {"right shift counts",
         {"shift"},
         "F1",
         {{kFlags, 0x3C, S}, {kDown, 0x7A, S}, {kUp, 0x7A, S}, {kFlags, 0x3C, 0}},
         {true, false}},
        {"main key alone", {"ctrl"}, "LCmd", {{kFlags, 0x37, M}, {kFlags, 0x37, 0}}, {}},
        {"modifier alone", {"ctrl"}, "LCmd", {{kFlags, 0x3B, C}, {kFlags, 0x3B, 0}}, {}},
        {"space alone, repeated", {"alt"}, "Space", {{kDown, 0x31, 0}, {kDown, 0x31, 0}, {kUp, 0x31, 0}}, {}},
        {"another modifier does not count",
         {"ctrl"},
         "LCmd",
         {{kFlags, 0x3A, O}, {kFlags, 0x37, O | M}, {kFlags, 0x37, O}, {kFlags, 0x3A, 0}},
         {}},
        {"\"win\" behaves as ctrl",
         {"win"},
         "LCmd",
         {{kFlags, 0x3B, C}, {kFlags, 0x37, C | M}, {kFlags, 0x37, C}, {kFlags, 0x3B, 0}},
         {true, false}},
        {"no modifiers behaves as ctrl",
         {},
         "Space",
         {{kFlags, 0x3E, C}, {kDown, 0x31, C}, {kUp, 0x31, C}, {kFlags, 0x3E, 0}},
         {true, false}},
        {"\"Right Win\" listens on left command",
         {"ctrl"},
         "Right Win",
         {{kFlags, 0x3B, C},
          {kFlags, 0x36, C | M},
          {kFlags, 0x36, C},
          {kFlags, 0x37, C | M},
          {kFlags, 0x37, C},
          {kFlags, 0x3B, 0}},
         {true, false}},
        {"\"RWin\" listens on right command",
         {"ctrl"},
         "RWin",
         {{kFlags, 0x3B, C},
          {kFlags, 0x37, C | M},
          {kFlags, 0x37, C},
          {kFlags, 0x36, C | M},
          {kFlags, 0x36, C},
          {kFlags, 0x3B, 0}},
         {true, false}},
        {"left command pressed while right command is down: released with control",
         {"ctrl"},
         "LCmd",
         {{kFlags, 0x3B, C}, {kFlags, 0x36, C | M}, {kFlags, 0x37, C | M}, {kFlags, 0x37, C | M}, {kFlags, 0x36, C}},
         {true}},
        {"... and control let go",
         {"ctrl"},
         "LCmd",
         {{kFlags, 0x3B, C},
          {kFlags, 0x36, C | M},
          {kFlags, 0x37, C | M},
          {kFlags, 0x37, C | M},
          {kFlags, 0x36, C},
          {kFlags, 0x3B, 0}},
         {true, false}},
        {"two chords in a row",
         {"ctrl"},
         "F12",
         {{kFlags, 0x3B, C}, {kDown, 0x6F, C}, {kUp, 0x6F, C}, {kDown, 0x6F, C}, {kUp, 0x6F, C}, {kFlags, 0x3B, 0}},
         {true, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, and a row may end with the chord still held, as the
        // one that expects just {true} does. Without this reset the next row would start with that
        // state.
        reset_state();
        reports().clear();
        install(c.modifiers, c.key);
        feed(c.events);
        EXPECT_EQ(reports(), c.expected);
    }
}

TEST_F(Tracker, AfterUninstallStateIsTrackedButNothingReported) {
    install({"ctrl"}, "LCmd");
    feed({{kFlags, 0x3B, C}});
    // Control is down at this point, so the chord is completed by the next event, after the report
    // function has gone.
    uninstall();
    feed({{kFlags, 0x37, C | M}});
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(TRIGGER_PRESSED.load());
    EXPECT_TRUE(MODIFIER_PRESSED.load());
    // RECORDING follows the chord, not the reports: it turns true when both keys are down, even
    // with nobody to tell.
    EXPECT_TRUE(RECORDING.load());
    feed({{kFlags, 0x37, C}, {kFlags, 0x3B, 0}});
    EXPECT_TRUE(reports().empty());
    EXPECT_FALSE(RECORDING.load());
    EXPECT_FALSE(MODIFIER_PRESSED.load());
}

}  // namespace
}  // namespace sotto::hotkey

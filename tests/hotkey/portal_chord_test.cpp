// The chord's rules on the portal: the trigger asked for, and the chord state the
// Activated/Deactivated signals drive.
#include "hotkey/portal_chord.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reports.hpp"

namespace {

using sotto::hotkey::chord;
using sotto::hotkey::PortalChord;
using sotto::hotkey::PortalTrigger;

TEST(PortalTrigger, FromTheConfiguredChord) {
    struct Case {
        std::vector<std::string> modifiers;
        std::string key;
        PortalTrigger want;
    };
    const Case cases[] = {
        // The default chord is modifiers only: Space joins it.
        {{"ctrl"}, "LCmd", {"CTRL+LOGO+space", "Ctrl+Super+Space", true}},
        {{"ctrl"}, "RCmd", {"CTRL+LOGO+space", "Ctrl+Super+Space", true}},
        {{"alt"}, "LWin", {"ALT+LOGO+space", "Alt+Super+Space", true}},
        {{"Shift"}, "Right Win", {"SHIFT+LOGO+space", "Shift+Super+Space", true}},
        // A main key outside the table falls back to Left Command, as elsewhere.
        {{"ctrl"}, "Enter", {"CTRL+LOGO+space", "Ctrl+Super+Space", true}},
        {{"option"}, "Space", {"ALT+space", "Alt+Space", false}},
        {{"control"}, "F1", {"CTRL+F1", "Ctrl+F1", false}},
        {{"shift"}, "F12", {"SHIFT+F12", "Shift+F12", false}},
        {{"alt"}, "F7", {"ALT+F7", "Alt+F7", false}},
        // Only the first modifier counts; unknown or none falls back to Control.
        {{"shift", "alt"}, "F5", {"SHIFT+F5", "Shift+F5", false}},
        {{"win"}, "Space", {"CTRL+space", "Ctrl+Space", false}},
        {{}, "F9", {"CTRL+F9", "Ctrl+F9", false}},
        // Names of main keys are exact: "space" is not Space.
        {{"ctrl"}, "space", {"CTRL+LOGO+space", "Ctrl+Super+Space", true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sotto::hotkey::portal_trigger(chord(c.modifiers, c.key)), c.want)
            << (c.modifiers.empty() ? std::string("-") : c.modifiers.front()) << " + " << c.key;
    }
}

// Sequences of signals and what each reports: "A" Activated, "D" Deactivated (our
// session and shortcut unless named), "L" the session lost.
TEST(PortalChord, ReportsOnePressAndOneRelease) {
    struct Step {
        char what;
        std::string session = "/s/ours";
        std::string shortcut = "dictate";
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::optional<bool>> want;
    };
    const std::optional<bool> none;
    const Case cases[] = {
        {"press and release", {{'A'}, {'D'}}, {true, false}},
        {"a repeated Activated is one press", {{'A'}, {'A'}, {'D'}, {'D'}}, {true, none, false, none}},
        {"a release without a press", {{'D'}, {'A'}, {'D'}}, {none, true, false}},
        {"another session", {{'A', "/s/other"}, {'A'}, {'D', "/s/other"}, {'D'}}, {none, true, none, false}},
        {"another shortcut", {{'A', "/s/ours", "other"}, {'A'}, {'D', "/s/ours", "other"}}, {none, true, none}},
        {"lost while held", {{'A'}, {'L'}, {'D'}, {'A'}}, {true, false, none, none}},
        {"lost while not held", {{'L'}, {'A'}}, {none, none}},
    };
    for (const auto& c : cases) {
        PortalChord state;
        state.start("/s/ours");
        std::vector<std::optional<bool>> got;
        for (const auto& step : c.steps) {
            switch (step.what) {
                case 'A': got.push_back(state.activated(step.session, step.shortcut)); break;
                case 'D': got.push_back(state.deactivated(step.session, step.shortcut)); break;
                default: got.push_back(state.lost()); break;
            }
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    // Before a session, nothing counts.
    PortalChord fresh;
    EXPECT_EQ(fresh.activated("", "dictate"), none);
}

}  // namespace

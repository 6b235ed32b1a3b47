// The portal layer's rules: the trigger asked for, response codes, the paths the
// portal will use, and the chord state the Activated/Deactivated signals drive.
#include "hotkey/portal_chord.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reports.hpp"

namespace {

using sotto::hotkey::chord;
using sotto::hotkey::PortalChord;
using sotto::hotkey::PortalResponse;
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

TEST(PortalResponse, Codes) {
    const std::pair<std::uint32_t, PortalResponse> cases[] = {{0, PortalResponse::Success},
                                                              {1, PortalResponse::Cancelled},
                                                              {2, PortalResponse::Failed},
                                                              {3, PortalResponse::Failed},
                                                              {0xFFFFFFFF, PortalResponse::Failed}};
    for (const auto& [code, want] : cases) EXPECT_EQ(sotto::hotkey::portal_response(code), want) << code;
}

TEST(PortalPaths, FromSenderAndToken) {
    EXPECT_EQ(sotto::hotkey::portal_request_path(":1.42", "sotto_1"),
              "/org/freedesktop/portal/desktop/request/1_42/sotto_1");
    EXPECT_EQ(sotto::hotkey::portal_session_path(":1.3", "sotto_session_2"),
              "/org/freedesktop/portal/desktop/session/1_3/sotto_session_2");
    // Every dot of a longer unique name.
    EXPECT_EQ(sotto::hotkey::portal_request_path(":12.345.6", "t"),
              "/org/freedesktop/portal/desktop/request/12_345_6/t");

    const std::pair<const char*, bool> tokens[] = {{"sotto_1", true}, {"A9", true},   {"", false},     {"a-b", false},
                                                   {"a/b", false},    {"a.b", false}, {"汉字", false}, {"_", true}};
    for (const auto& [token, valid] : tokens) EXPECT_EQ(sotto::hotkey::valid_portal_token(token), valid) << token;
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

// The paste keystroke by Wayland app id: reverse-DNS ids of terminals, the short
// names shared with the WM_CLASS table, and everything else.

#include <gtest/gtest.h>

#include "output/wayland_terminals.hpp"

namespace sotto::output {
namespace {

TEST(WaylandTerminals, AppIdsGetTheirTerminalsKeystroke) {
    struct Case {
        const char* app_id;
        PasteKeystroke expected;
    };
    const Case cases[] = {
        // Reverse-DNS ids that no WM_CLASS matches.
        {"org.gnome.Terminal", PasteKeystroke::ControlShiftV},
        {"org.gnome.Console", PasteKeystroke::ControlShiftV},
        {"org.kde.konsole", PasteKeystroke::ControlShiftV},
        {"com.gexperts.Tilix", PasteKeystroke::ControlShiftV},
        {"ORG.GNOME.TERMINAL", PasteKeystroke::ControlShiftV},
        // Short ids, found through the WM_CLASS table.
        {"foot", PasteKeystroke::ControlShiftV},
        {"footclient", PasteKeystroke::ControlShiftV},
        {"Alacritty", PasteKeystroke::ControlShiftV},
        {"kitty", PasteKeystroke::ControlShiftV},
        {"org.wezfurlong.wezterm", PasteKeystroke::ControlShiftV},
        // XWayland terminals carry their class.
        {"XTerm", PasteKeystroke::ShiftInsert},
        {"URxvt", PasteKeystroke::ShiftInsert},
        // Everybody else, and no focused window at all.
        {"org.gnome.TextEditor", PasteKeystroke::ControlV},
        {"firefox", PasteKeystroke::ControlV},
        {"org.gnome.Terminal.Preferences", PasteKeystroke::ControlV},
        {"foo", PasteKeystroke::ControlV},
        {"", PasteKeystroke::ControlV},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paste_keystroke_for_app_id(c.app_id), c.expected) << c.app_id;
    }
}

}  // namespace
}  // namespace sotto::output

/*
 * Picks the paste keystroke for an app id: a lower-cased copy is compared with a table of
 * terminals, and an id not found there goes on to the general lookup of paste.hpp.
 */
#include "output/wayland_terminals.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace sotto::output {

namespace {

// The id must be written in lower case, since only the incoming id is folded before the
// comparison.
struct AppId {
    std::string_view id;  // lower case
    PasteKeystroke keystroke;
};

// Terminals whose Wayland app id differs from their WM_CLASS.
constexpr std::array kTerminalAppIds = {
    AppId{"org.gnome.terminal", PasteKeystroke::ControlShiftV},
    AppId{"org.gnome.console", PasteKeystroke::ControlShiftV},
    AppId{"org.gnome.ptyxis", PasteKeystroke::ControlShiftV},
    AppId{"org.kde.konsole", PasteKeystroke::ControlShiftV},
    AppId{"org.kde.yakuake", PasteKeystroke::ControlShiftV},
    AppId{"com.gexperts.tilix", PasteKeystroke::ControlShiftV},
    AppId{"org.codeberg.dnkl.foot", PasteKeystroke::ControlShiftV},
    AppId{"io.elementary.terminal", PasteKeystroke::ControlShiftV},
    AppId{"com.raggesilver.blackbox", PasteKeystroke::ControlShiftV},
    AppId{"com.mitchellh.ghostty", PasteKeystroke::ControlShiftV},
    AppId{"org.xfce.terminal", PasteKeystroke::ControlShiftV},
};

}  // namespace

PasteKeystroke paste_keystroke_for_app_id(std::string_view app_id) {
    std::string id(app_id);
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which bytes above 0x7F can be as plain char.
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const AppId& t : kTerminalAppIds) {
        // Only the whole id matches: "org.gnome.Terminal" does after folding, a longer id does
        // not.
        if (id == t.id) return t.keystroke;
    }
    return paste_keystroke_for(app_id, app_id);
}

}  // namespace sotto::output

/*
 * Turns the facts of a session into the desktop layer to use and a log line describing it.
 * choose_desktop() reads nothing but its argument and keeps no state, so it can run before Qt
 * exists and again once the portals have answered, when only the log line is taken. An X11 session
 * returns early; otherwise the flags are settled first and then put into words.
 */
#include "main/desktop_choice.hpp"

#include <fmt/format.h>

#include "platform/keyboard_access.hpp"

namespace sotto {

namespace {

// Without a colon, find() gives npos and the whole text is kept: "ubuntu:GNOME" gives "ubuntu",
// "KDE" gives "kde", empty stays empty.
std::string first_desktop_name(const std::string& current_desktop) {
    std::string name = current_desktop.substr(0, current_desktop.find(':'));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

}  // namespace

bool is_wayland_session(const SessionFacts& facts) {
    return platform::is_wayland_session(facts.wayland_display, facts.session_type);
}

DesktopChoice choose_desktop(const SessionFacts& facts) {
    DesktopChoice c;
    if (!is_wayland_session(facts)) {
        c.x11_keys = true;
        c.x11_paste = true;
        c.log_line = "Desktop: x11, chord: XInput 2 (and sotto --ptt), paste: XTest + X11 clipboard";
        return c;
    }
    c.wayland = true;
    c.compositor = first_desktop_name(facts.current_desktop);
    const bool xwayland = !facts.x_display.empty();
    c.x11_keys = xwayland;
    c.portal_keys = facts.global_shortcuts;
    c.wayland_paste = facts.wayland_paste;
    // With an X display but no data control, this and x11_paste are both true, and the portal
    // types what the X11 clipboard holds. With data control but no virtual keyboard, this alone is
    // true. With none of these, no paste flag is set.
    c.portal_keystroke = !facts.wayland_paste && (facts.wayland_clipboard || xwayland);
    c.x11_paste = !c.wayland_paste && !facts.wayland_clipboard && xwayland;
    c.qt_platform = xwayland ? "xcb" : "wayland";

    std::string chord;
    if (c.portal_keys) {
        chord = "GlobalShortcuts portal (Ctrl+Super+Space) and compositor binding (sotto --ptt)";
    } else {
        chord = "compositor binding (sotto --ptt)";
    }
    if (c.x11_keys) chord += "; XWayland keys only while an X11 window has focus";

    // The portal's keystroke: not asked yet, granted, or refused (and why).
    const bool refused = facts.remote_desktop_asked && !facts.remote_desktop;
    const std::string keystroke =
        std::string("RemoteDesktop portal keystroke") + (facts.remote_desktop ? " (granted)" : "");
    const std::string missing = fmt::format("{}", fmt::join(facts.wayland_missing, ", "));
    std::string paste;
    // The order matters: a portal keystroke without x11_paste means data control holds the
    // clipboard, which leaves only XWayland for the last branch.
    if (c.wayland_paste) {
        paste = "data-control + virtual keyboard";
    } else if (c.portal_keystroke && !c.x11_paste) {
        paste = refused ? fmt::format(
                              "data-control only (no virtual keyboard; RemoteDesktop portal: {}): texts stay "
                              "on the clipboard",
                              facts.remote_desktop_error)
                        : "data-control + " + keystroke;
    } else if (!c.x11_paste) {
        paste = fmt::format("none (the compositor lacks {}): texts stay in the history", missing);
    } else {
        paste = refused ? fmt::format(
                              "XTest through XWayland, X11 windows only (RemoteDesktop portal: {}; the "
                              "compositor lacks {})",
                              facts.remote_desktop_error, missing)
                        : "X11 clipboard through XWayland + " + keystroke;
    }
    c.log_line = fmt::format("Desktop: wayland ({}), chord: {}, paste: {}",
                             c.compositor.empty() ? "unknown compositor" : c.compositor, chord, paste);
    return c;
}

}  // namespace sotto

#pragma once
// Which desktop layer the program uses, decided once at start from the session
// and from what the compositor offers: the X11 layer on X11 (as always), and on
// Wayland the compositor's own protocols where they exist, XWayland where not.

#include <string>
#include <vector>

namespace sotto {

// What the environment and the compositor say about the session.
struct SessionFacts {
    std::string wayland_display;  // $WAYLAND_DISPLAY
    std::string x_display;        // $DISPLAY (XWayland in a Wayland session)
    std::string session_type;     // $XDG_SESSION_TYPE
    std::string current_desktop;  // $XDG_CURRENT_DESKTOP ("sway", "KDE", "GNOME")
    // Filled in for a Wayland session only (the compositor asked):
    bool wayland_paste = false;                // data control and a virtual keyboard
    bool wayland_clipboard = false;            // data control (the clipboard without focus)
    std::vector<std::string> wayland_missing;  // the protocols the paste lacks
    bool global_shortcuts = false;             // the GlobalShortcuts portal answered
    // Known once the RemoteDesktop portal was asked for a keyboard (where it is
    // asked at all: data control without a virtual keyboard, as on KDE):
    bool remote_desktop_asked = false;
    bool remote_desktop = false;      // it gave one
    std::string remote_desktop_error;  // why not
};

// Whether the session is a Wayland one: a Wayland display, unless the session says
// it is X11 (an X11 session that happens to export a Wayland socket stays X11).
bool is_wayland_session(const SessionFacts& facts);

struct DesktopChoice {
    bool wayland = false;
    std::string compositor;  // lower-case first name of XDG_CURRENT_DESKTOP ("sway"), may be empty
    // The chord: XInput 2 on an X display (on Wayland: XWayland, seen only while an
    // X11 window has focus); the portal; the `sotto --ptt` command always.
    bool x11_keys = false;
    bool portal_keys = false;
    // The paste: the Wayland protocols, else the clipboard by data control with
    // the portal's keystroke, else the X11 clipboard and XTest on an X display
    // (on Wayland XTest reaches X11 windows only, so the portal's keystroke goes
    // first there), else none.
    bool wayland_paste = false;
    // The keystroke through the RemoteDesktop portal, where the compositor has no
    // virtual keyboard for us: with the clipboard by data control (KDE), or with
    // the X11 clipboard, which XWayland hands to Wayland windows too (GNOME; XTest
    // then stays for when the portal cannot).
    bool portal_keystroke = false;
    bool x11_paste = false;
    // The Qt side through XWayland where there is one (the overlay keeps its X11
    // placement and never takes the focus), else as a Wayland client.
    std::string qt_platform;  // "xcb" or "wayland"; empty: Qt's own choice (X11)
    std::string log_line;     // "Desktop: wayland (sway), chord: ..., paste: ..."
};

DesktopChoice choose_desktop(const SessionFacts& facts);

}  // namespace sotto

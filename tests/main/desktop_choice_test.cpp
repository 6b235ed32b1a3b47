// Which desktop layer a session gets, and the one line that says so.

#include "main/desktop_choice.hpp"

#include <gtest/gtest.h>

namespace sotto {
namespace {

// Checks choose_desktop against a table in which each row pairs one set of session facts with the
// flags, Qt platform name and exact log line expected for it. The helper here fills the four
// string facts, and the test then sets capability fields on named variables. Variants are copied
// from a base and changed in a few fields, so comparing two related rows shows what those fields
// decide. A single loop makes one call per row and compares all eight results.
SessionFacts facts(std::string wayland, std::string x, std::string type, std::string desktop) {
    SessionFacts f;
    // All four parameters are strings, so a swapped pair of arguments still compiles and quietly
    // describes another session.
    f.wayland_display = std::move(wayland);
    f.x_display = std::move(x);
    f.session_type = std::move(type);
    f.current_desktop = std::move(desktop);
    return f;
}

TEST(DesktopChoice, EachKindOfSession) {
    SessionFacts sway = facts("wayland-1", "", "wayland", "sway");
    sway.wayland_paste = true;
    SessionFacts sway_xwayland = sway;
    // The X display alone turns x11_keys on and moves the Qt platform from "wayland" to "xcb";
    // x11_paste stays false because wayland_paste is set.
    sway_xwayland.x_display = ":1";
    // The log shows only the part before the colon, "ubuntu". "KDE" further down appears in lower
    // case as "kde", and an empty desktop as "unknown compositor".
    SessionFacts gnome = facts("wayland-0", ":0", "wayland", "ubuntu:GNOME");
    // Where the log line names the missing protocols, it lists them in this order, joined by a
    // comma and a space.
    gnome.wayland_missing = {"zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1"};
    SessionFacts gnome_granted = gnome;
    // Only the suffix "(granted)" in the log line sets this case apart from plain gnome: the
    // portal keystroke is already expected before anyone has asked.
    gnome_granted.remote_desktop_asked = true;
    gnome_granted.remote_desktop = true;
    SessionFacts gnome_no_portal = gnome;
    gnome_no_portal.remote_desktop_asked = true;
    // The error text is quoted in the log line. The flags stay those of plain gnome, so
    // portal_keystroke being true does not mean that the portal works.
    gnome_no_portal.remote_desktop_error = "no portal";
    // With the session type empty, the Wayland socket is enough to give a Wayland session. The
    // missing protocols are gnome's, but without an X display no paste route remains.
    SessionFacts weston = facts("wayland-1", "", "", "");
    weston.wayland_missing = {"zwlr_data_control_manager_v1", "zwp_virtual_keyboard_manager_v1"};
    // KWin: data control, but its virtual keyboard is not for ordinary programs.
    SessionFacts kde = facts("wayland-0", ":1", "wayland", "KDE");
    // Clipboard without wayland_paste splits the work: data-control carries the text and the
    // portal sends the keystroke. x11_paste stays false even though an X display is set.
    kde.wayland_clipboard = true;
    kde.wayland_missing = {"zwp_virtual_keyboard_manager_v1"};
    // This turns portal_keys on; the compositor binding is still named beside it in the log line.
    kde.global_shortcuts = true;
    SessionFacts kde_granted = kde;
    kde_granted.remote_desktop_asked = true;
    kde_granted.remote_desktop = true;
    SessionFacts kde_declined = kde;
    kde_declined.remote_desktop_asked = true;
    kde_declined.remote_desktop_error = "the user declined";
    kde_declined.global_shortcuts = false;
    kde_declined.x_display.clear();
    // A compositor with data control and a virtual keyboard takes no portal keystroke.
    SessionFacts sway_clipboard = sway;
    // With wayland_paste already set, this changes nothing: the row expects the same flags and log
    // line as plain sway.
    sway_clipboard.wayland_clipboard = true;

    // Rows are filled by position, and the six adjacent bools can be swapped without a compile
    // error, so keep this order in step with the table.
    struct Case {
        const char* name;
        SessionFacts facts;
        bool wayland, x11_keys, portal_keys, wayland_paste, portal_keystroke, x11_paste;
        // An empty qt_platform is expected in the X11 rows.
        std::string qt_platform, log_line;
    };
    // Rows hold copies of the facts, so each variant must be complete before this point.
    const std::vector<Case> cases = {
        {"x11", facts("", ":0", "x11", "XFCE"), false, true, false, false, false, true, "",
         "Desktop: x11, chord: XInput 2 (and sotto --ptt), paste: XTest + X11 clipboard"},
        // An X11 session that exports a Wayland socket (a nested compositor) stays X11.
        {"x11 with a wayland socket", facts("wayland-0", ":0", "x11", ""), false, true, false, false, false, true, "",
         "Desktop: x11, chord: XInput 2 (and sotto --ptt), paste: XTest + X11 clipboard"},
        {"sway", sway, true, false, false, true, false, false, "wayland",
         "Desktop: wayland (sway), chord: compositor binding (sotto --ptt), paste: data-control + virtual keyboard"},
        {"sway with xwayland", sway_xwayland, true, true, false, true, false, false, "xcb",
         "Desktop: wayland (sway), chord: compositor binding (sotto --ptt); XWayland keys only while an X11 window "
         "has focus, paste: data-control + virtual keyboard"},
        // GNOME: the X11 clipboard reaches Wayland windows through XWayland; the keystroke is the portal's.
        {"gnome", gnome, true, true, false, false, true, true, "xcb",
         "Desktop: wayland (ubuntu), chord: compositor binding (sotto --ptt); XWayland keys only while an X11 "
         "window has focus, paste: X11 clipboard through XWayland + RemoteDesktop portal keystroke"},
        {"gnome, keyboard granted", gnome_granted, true, true, false, false, true, true, "xcb",
         "Desktop: wayland (ubuntu), chord: compositor binding (sotto --ptt); XWayland keys only while an X11 "
         "window has focus, paste: X11 clipboard through XWayland + RemoteDesktop portal keystroke (granted)"},
        {"gnome without the portal", gnome_no_portal, true, true, false, false, true, true, "xcb",
         "Desktop: wayland (ubuntu), chord: compositor binding (sotto --ptt); XWayland keys only while an X11 "
         "window has focus, paste: XTest through XWayland, X11 windows only (RemoteDesktop portal: no portal; the "
         "compositor lacks zwlr_data_control_manager_v1, zwp_virtual_keyboard_manager_v1)"},
        {"weston", weston, true, false, false, false, false, false, "wayland",
         "Desktop: wayland (unknown compositor), chord: compositor binding (sotto --ptt), paste: none (the "
         "compositor lacks zwlr_data_control_manager_v1, zwp_virtual_keyboard_manager_v1): texts stay in the "
         "history"},
        {"kde", kde, true, true, true, false, true, false, "xcb",
         "Desktop: wayland (kde), chord: GlobalShortcuts portal (Ctrl+Super+Space) and compositor binding (sotto "
         "--ptt); XWayland keys only while an X11 window has focus, paste: data-control + RemoteDesktop portal "
         "keystroke"},
        {"kde, keyboard granted", kde_granted, true, true, true, false, true, false, "xcb",
         "Desktop: wayland (kde), chord: GlobalShortcuts portal (Ctrl+Super+Space) and compositor binding (sotto "
         "--ptt); XWayland keys only while an X11 window has focus, paste: data-control + RemoteDesktop portal "
         "keystroke (granted)"},
        // Declined: the text is still put on the clipboard; XTest is no way out of that.
        {"kde, keyboard declined", kde_declined, true, false, false, false, true, false, "wayland",
         "Desktop: wayland (kde), chord: compositor binding (sotto --ptt), paste: data-control only (no virtual "
         "keyboard; RemoteDesktop portal: the user declined): texts stay on the clipboard"},
        {"sway offering both", sway_clipboard, true, false, false, true, false, false, "wayland",
         "Desktop: wayland (sway), chord: compositor binding (sotto --ptt), paste: data-control + virtual keyboard"},
    };
    for (const auto& c : cases) {
        // Names the row in any failure message; the EXPECT checks carry on after a mismatch, so
        // one run reports every wrong field.
        SCOPED_TRACE(c.name);
        const DesktopChoice d = choose_desktop(c.facts);
        EXPECT_EQ(d.wayland, c.wayland);
        EXPECT_EQ(d.x11_keys, c.x11_keys);
        EXPECT_EQ(d.portal_keys, c.portal_keys);
        EXPECT_EQ(d.wayland_paste, c.wayland_paste);
        EXPECT_EQ(d.portal_keystroke, c.portal_keystroke);
        EXPECT_EQ(d.x11_paste, c.x11_paste);
        EXPECT_EQ(d.qt_platform, c.qt_platform);
        EXPECT_EQ(d.log_line, c.log_line);
    }
}

}  // namespace
}  // namespace sotto

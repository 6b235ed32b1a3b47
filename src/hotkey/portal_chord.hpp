#pragma once
// What the GlobalShortcuts portal layer decides without talking to D-Bus: the
// trigger it asks the desktop for, and the chord's held state as Activated and
// Deactivated signals arrive (the portal's own rules, shared with the other
// portal clients, are in portal/portal.hpp). Platform-neutral, no Qt.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"

namespace sotto::hotkey {

// The one shortcut this program binds, and how the desktop lists it to the user.
inline constexpr std::string_view kPortalShortcutId = "dictate";
inline constexpr std::string_view kPortalShortcutDescription = "按住说话";
// The id of the program's .desktop file, which newer portals want to know.
inline constexpr std::string_view kPortalAppId = "sotto";

struct PortalTrigger {
    // preferred_trigger in the freedesktop shortcut syntax, e.g. "CTRL+LOGO+space".
    std::string trigger;
    // The same for people, e.g. "Ctrl+Super+Space".
    std::string shown;
    // The configured main key was a modifier (a Command or Win key), which a portal
    // shortcut cannot end on: Space was added after it.
    bool space_added = false;
    friend bool operator==(const PortalTrigger&, const PortalTrigger&) = default;
};

// The trigger for the configured chord. Portal shortcuts are a key with modifiers,
// never modifiers alone (KDE fuses press and release of modifier-only shortcuts,
// others send no release for them), so a chord whose main key is a Command/Win key
// becomes modifier+Super+Space. Left and right variants are one modifier there.
// Names outside the key tables fall back as they do on the other desktops.
PortalTrigger portal_trigger(const HotkeyConfig& hotkey);

// The chord as the portal's signals tell it. Each event answers what to report:
// true (pressed), false (released) or nothing. A signal for another session or
// another shortcut, a second Activated while held and a Deactivated while not
// held report nothing; losing the session while held reports the release.
class PortalChord {
public:
    void start(std::string session) {
        session_ = std::move(session);
        held_ = false;
    }
    std::optional<bool> activated(std::string_view session, std::string_view shortcut);
    std::optional<bool> deactivated(std::string_view session, std::string_view shortcut);
    // The session was closed or the portal went away.
    std::optional<bool> lost();

    bool held() const { return held_; }
    const std::string& session() const { return session_; }

private:
    bool ours(std::string_view session, std::string_view shortcut) const;

    std::string session_;  // empty: no session
    bool held_ = false;
};

}  // namespace sotto::hotkey

#pragma once
// The global hotkey on Wayland desktops whose xdg-desktop-portal offers
// org.freedesktop.portal.GlobalShortcuts (KDE Plasma, GNOME 48 and later): the
// desktop owns the key, and tells this program when the bound shortcut is pressed
// (Activated) and let go (Deactivated).
//
// install() opens a portal session and binds one shortcut, "dictate", with the
// configured chord as its preferred trigger (a Command/Win main key becomes
// Space with Super: portal shortcuts cannot be modifiers alone). The desktop keeps
// the binding for the program, and the user may change its trigger there; a later
// install() finds it bound and leaves it as it is.
//
// Threading: everything runs on the thread of the QCoreApplication (the main
// thread), whose event loop must be pumped for the reports to arrive; the report
// function is called from inside that pump. install() blocks for at most a few
// answer bounds (10 s each by default) in a local event loop while the portal
// answers, so a portal that never answers gives an error, never a hang.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "hotkey/hotkey.hpp"

class QDBusConnection;

namespace sotto::hotkey {

class PortalShortcutsHotkey final : public Hotkey {
public:
    struct Options {
        // How long each call and each request of the portal may take to answer.
        std::chrono::milliseconds answer_bound = std::chrono::seconds(10);
    };

    // On the session bus, through a connection of its own. A QCoreApplication
    // must exist before install().
    PortalShortcutsHotkey();
    explicit PortalShortcutsHotkey(Options options);
    // On `bus` (kept as a copy), for a bus other than the session bus.
    PortalShortcutsHotkey(const QDBusConnection& bus, Options options);
    ~PortalShortcutsHotkey() override;
    PortalShortcutsHotkey(const PortalShortcutsHotkey&) = delete;
    PortalShortcutsHotkey& operator=(const PortalShortcutsHotkey&) = delete;

    // Fails when there is no portal, it offers no GlobalShortcuts, it does not
    // answer within the bound, or the user declined the shortcut. Called again
    // while installed it only takes the new report function.
    Status install(const HotkeyConfig& hotkey, void (*callback)(bool pressed)) override;
    // Stops reporting and closes the portal session; the desktop keeps the binding.
    void uninstall() override;

    // Whether a session is open and the shortcut bound.
    bool installed() const;
    // The trigger as the desktop describes it (after install()).
    std::string trigger_description() const;
    // Activated and Deactivated signals received so far, of any shortcut (tests
    // wait on it).
    std::uint64_t signals_seen() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sotto::hotkey

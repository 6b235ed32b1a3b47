#pragma once
// The paste keystroke through the desktop portal's remote control
// (org.freedesktop.portal.RemoteDesktop), for Wayland desktops that keep their
// virtual keyboard from ordinary programs: KDE Plasma (KWin) and GNOME (mutter).
//
// start() opens a remote-control session for the keyboard alone and starts it;
// the desktop asks the user the first time. Where the portal can keep the grant
// (RemoteDesktop version 2, xdg-desktop-portal 1.17 and later) the session is
// asked to persist and the portal's restore token is kept in a file, so that
// later starts do not ask again; a token the desktop no longer takes only makes
// it ask anew. Older portals (Debian 12 has 1.16, version 1) know no tokens: the
// desktop asks on every start.
//
// send() types the keystroke as keysyms, not keycodes, so that the desktop maps
// them onto whatever layout the user has.
//
// Threading: start() and stop() run on the thread of the QCoreApplication (the
// main thread); start() blocks for at most a few answer bounds in a local event
// loop while the portal and the user answer. send() and started() may be called
// from any thread: send() blocks until the portal took each key event (bounded);
// the portal hands them on to the desktop after answering (1.16 does), so the
// target may see the keystroke, and read the clipboard, just after send() returns.
// The desktop closing the session is seen from the main thread's event loop, or
// by the next send() when the portal refuses it.

#include <chrono>
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "output/paste.hpp"

class QDBusConnection;

namespace sotto::output {

class PortalKeyboard {
public:
    struct Options {
        // How long each call and each request of the portal may take to answer.
        std::chrono::milliseconds answer_bound = std::chrono::seconds(10);
        // How long the desktop's question to the user may stay open (Start); never
        // shorter than answer_bound.
        std::chrono::milliseconds user_bound = std::chrono::minutes(2);
        // Where the restore token is kept; empty: not kept.
        std::filesystem::path token_file;
    };

    // On the session bus, through a connection of its own. A QCoreApplication
    // must exist before start().
    explicit PortalKeyboard(Options options);
    // On `bus` (kept as a copy), for a bus other than the session bus.
    PortalKeyboard(const QDBusConnection& bus, Options options);
    // Closes the session.
    ~PortalKeyboard();
    PortalKeyboard(const PortalKeyboard&) = delete;
    PortalKeyboard& operator=(const PortalKeyboard&) = delete;

    // Opens and starts the session (keyboard only). Fails when there is no
    // portal, it offers no remote control, the user declined, the desktop granted
    // no keyboard, or an answer did not come within the bound. Called again
    // while started it does nothing.
    Status start();
    // Whether a started session is open (any thread).
    bool started() const;
    // Types the keystroke: modifiers pressed, the key pressed and released,
    // modifiers released in reverse. Fails when not started or when the desktop
    // closed the session (any thread).
    Status send(PasteKeystroke keystroke);
    // Closes the session (main thread).
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sotto::output

#pragma once
// A private headless GNOME desktop for tests: mutter (Wayland, with XWayland and a
// virtual monitor) as an unprivileged user (nobody, when the tests run as root) on
// a runtime folder and a session bus of its own. The bus admits every user, as the
// tests' own process (root) and their stand-in portal backend talk to mutter's
// remote-desktop API on it. While the object lives, WAYLAND_DISPLAY, DISPLAY,
// XAUTHORITY and XDG_RUNTIME_DIR point at it (so that an X11 client in the test's
// own process lands on its XWayland); mutter, XWayland and the bus are stopped
// (bounded) with it.
//
// The seat has no keyboard until a remote-desktop session types its first key
// (or Options::keyboard is on): wait_for_keyboard() sees it join.
//
//   if (!GnomeSession::available()) GTEST_SKIP() << "mutter is not installed";
//   GnomeSession gnome;
//   ASSERT_TRUE(gnome.ok()) << gnome.failure();
//   ChildProcess zenity = gnome.start_client({"zenity", "--entry"});
//   gnome.clipboard();                        // wl-paste
//   gnome.x_clipboard();                      // xclip, through XWayland

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

class GnomeSession {
public:
    struct Options {
        std::string monitor = "1024x768";
        // A keyboard on the seat from the start (a remote-desktop session of the
        // session's own, tests/support/mutter_keyboard.py), as on a desktop with
        // one plugged in; without it the seat gets one with the first key that a
        // remote-desktop session types.
        bool keyboard = false;
    };

    // Whether mutter is installed here (tests skip without it).
    static bool available();

    GnomeSession() : GnomeSession(Options{}) {}
    explicit GnomeSession(Options options);
    ~GnomeSession();
    GnomeSession(const GnomeSession&) = delete;
    GnomeSession& operator=(const GnomeSession&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& runtime_dir() const { return dir_.path(); }
    const std::string& display() const { return display_; }        // "wayland-0"
    const std::string& x_display() const { return x_display_; }    // ":0"
    const std::string& xauthority() const { return xauthority_; }  // XWayland's cookie file
    // mutter's session bus (org.gnome.Mutter.RemoteDesktop is on it).
    const std::string& bus_address() const { return bus_address_; }
    // mutter's log so far (and the bus's).
    std::string log() const;

    // The environment a client of this desktop runs with: the variables above and
    // DBUS_SESSION_BUS_ADDRESS, a UTF-8 locale, GTK and Qt on Wayland
    // (GDK_BACKEND=x11 in `extra_env` puts a GTK program on XWayland).
    ProcessOptions client_options(std::map<std::string, std::string> extra_env = {}) const;
    // Starts a program on this desktop.
    ChildProcess start_client(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {}) const;
    // Runs a program on this desktop to its end (bounded).
    ProcessResult run_client(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Waits until the seat has a keyboard (a remote-desktop session typed a key).
    bool wait_for_keyboard(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The clipboard's text as a Wayland client reads it (wl-paste); nullopt when
    // it is empty, holds no text, or the seat has no keyboard yet.
    std::optional<std::string> clipboard() const;
    // The CLIPBOARD selection's text as an X11 client reads it (xclip).
    std::optional<std::string> x_clipboard() const;
    // Waits until both read `expected`.
    bool wait_for_clipboard(const std::string& expected,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Puts `text` on the CLIPBOARD selection, offered by an X11 client (xclip)
    // that serves until another program takes the selection or the next copy;
    // true once a Wayland client reads it.
    bool copy(const std::string& text);

    // The WM_CLASS of the X11 window mutter says is active (_NET_ACTIVE_WINDOW);
    // empty when none (a Wayland window has the focus, say).
    std::string active_x11_class() const;

private:
    bool start_bus();
    bool wait_ready();

    std::string failure_;
    TempDir dir_;
    std::string bus_address_;
    std::string display_;
    std::string x_display_;
    std::string xauthority_;
    std::vector<std::string> run_as_;
    ChildProcess bus_;
    ChildProcess mutter_;
    ChildProcess keyboard_;
    ChildProcess copier_;
    int copies_ = 0;
    std::optional<ScopedEnv> wayland_env_;
    std::optional<ScopedEnv> runtime_env_;
    std::optional<ScopedEnv> x_env_;
    std::optional<ScopedEnv> xauth_env_;
};

}  // namespace sotto::test

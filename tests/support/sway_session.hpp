#pragma once
// A private headless Wayland desktop for tests: sway (or weston, the desktop that
// offers no clipboard access without focus and no virtual keyboard) on a runtime
// folder of its own, run as an unprivileged user (nobody) when the tests run as
// root, as a desktop would; root's clients reach its socket all the same. While
// the object lives, WAYLAND_DISPLAY and XDG_RUNTIME_DIR point at it; the compositor
// and everything started through it are stopped (bounded) with it.
//
//   SwaySession sway;                         // sway, XWayland off
//   ASSERT_TRUE(sway.ok()) << sway.failure();
//   ChildProcess foot = sway.start_client({"foot", ...});
//   sway.wait_for_focus("foot");
//   sway.clipboard();                         // wl-paste

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

class SwaySession {
public:
    enum class Compositor { Sway, Weston };
    struct Options {
        Compositor compositor = Compositor::Sway;
        bool xwayland = false;
        // Lines appended to sway's configuration.
        std::string extra_config{};
    };

    SwaySession() : SwaySession(Options{}) {}
    explicit SwaySession(Options options);
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& runtime_dir() const { return dir_.path(); }
    const std::string& display() const { return display_; }  // "wayland-1"
    // The compositor's log so far.
    std::string log() const;

    // The environment a client of this desktop runs with: WAYLAND_DISPLAY,
    // XDG_RUNTIME_DIR, a UTF-8 locale, GTK and Qt on Wayland (and DISPLAY of its
    // XWayland when on); DISPLAY is removed otherwise.
    ProcessOptions client_options(std::map<std::string, std::string> extra_env = {}) const;
    // Starts a program on this desktop.
    ChildProcess start_client(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {}) const;
    // Runs a program on this desktop to its end (bounded).
    ProcessResult run_client(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // swaymsg with the arguments; its result.
    ProcessResult swaymsg(const std::vector<std::string>& args) const;
    // Waits until the focused window's app id is `app_id` (sway's tree).
    bool wait_for_focus(const std::string& app_id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The focused window's app id (empty when none).
    std::string focused_app_id() const;

    // The clipboard's content in `mime` (wl-paste --no-newline); nullopt when the
    // clipboard is empty or lacks that form.
    std::optional<std::string> clipboard(const std::string& mime = "text/plain;charset=utf-8") const;
    // The forms the clipboard offers (wl-paste --list-types).
    std::vector<std::string> clipboard_types() const;
    // Waits until the clipboard holds `expected` in `mime`.
    bool wait_for_clipboard(const std::string& expected, const std::string& mime = "text/plain;charset=utf-8",
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Puts `bytes` on the clipboard as `mime`, offered by a wl-copy that keeps
    // running until the next copy or the end; true once the clipboard holds it.
    bool copy(const std::string& bytes, const std::string& mime = "text/plain;charset=utf-8");
    // The process of the last copy's wl-copy (to stop it, say).
    pid_t copier_pid() const { return copier_.pid(); }
    // Types with wtype (its arguments, e.g. {"-k", "Return"}).
    bool type(const std::vector<std::string>& args) const;

private:
    bool wait_ready(Compositor compositor);

    std::string failure_;
    std::string display_;
    std::string swaysock_;
    std::string x_display_;
    TempDir dir_;
    bool xwayland_ = false;
    ChildProcess compositor_;
    ChildProcess copier_;
    int copies_ = 0;
    std::optional<ScopedEnv> wayland_env_;
    std::optional<ScopedEnv> runtime_env_;
};

}  // namespace sotto::test

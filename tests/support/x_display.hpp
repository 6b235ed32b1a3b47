#pragma once
// A private X display for desktop tests: Xvfb on a free display number, and on
// request a window manager, a tray host and a compositor on it. DISPLAY points at
// it while the object lives; everything it started is stopped (bounded) with it.
//
//   XDisplay x;                        // Xvfb 1280x800x24
//   ASSERT_TRUE(x.ok()) << x.failure();
//   x.start_tray_host();               // trayer (XEmbed)
//   x.start_compositor();              // xcompmgr

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

class XDisplay {
public:
    explicit XDisplay(int width = 1280, int height = 800);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool ok() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }
    const std::string& name() const { return name_; }  // ":N"

    // Each waits (bounded) until the helper is in place; false if it never was.
    bool start_window_manager();  // openbox
    bool start_tray_host();       // trayer: owns _NET_SYSTEM_TRAY_S0
    bool start_compositor();      // xcompmgr: owns _NET_WM_CM_S0
    void stop_tray_host();
    void stop_compositor();

    // Whether some client owns the selection `atom` (e.g. "_NET_SYSTEM_TRAY_S0").
    bool selection_owned(const std::string& atom) const;

    // The id of the visible window named exactly `name` (xdotool), once there is
    // one; nothing if none appears within `timeout`.
    std::optional<std::string> find_window(const std::string& name,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // Saves the whole screen as PNG (ImageMagick `import`); false on failure.
    bool screenshot(const std::string& png_path) const;

    // Runs a command on this display (no shell), bounded; its standard output.
    std::optional<std::string> run(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::string failure_;
    std::string name_;
    TempDir dir_;
    BackgroundProcess xvfb_;
    BackgroundProcess wm_;
    BackgroundProcess tray_;
    BackgroundProcess compositor_;
    std::optional<ScopedEnv> display_env_;
};

}  // namespace sotto::test

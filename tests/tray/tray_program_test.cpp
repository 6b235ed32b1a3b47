// The sotto program with and without a tray host: its icon in the tray, the
// menu's exit item ending it, and a start without a host.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/x_display.hpp"

// Xlib last: its macros (Status, None, ...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace sotto::test {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kProgram = std::filesystem::path(SOTTO_BINARY_DIR) / "sotto";

// WM_CLASS as "name/class" ("" without one).
std::string class_of(Display* d, Window w) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint) == 0) return "";
    std::string out = std::string(hint.res_name) + "/" + hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return out;
}

// The first window below `top` (depth first) for which `match(window, inside_tray)`
// holds, where inside_tray tells whether an ancestor belongs to trayer's panel.
std::optional<Window> find_window(Display* d, Window top, const std::function<bool(Window, bool)>& match,
                                  bool inside_tray = false) {
    inside_tray = inside_tray || class_of(d, top) == "panel/trayer";
    if (match(top, inside_tray)) return top;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, top, &root, &parent, &children, &n) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) found = find_window(d, children[i], match, inside_tray);
    if (children != nullptr) XFree(children);
    return found;
}

bool viewable(Display* d, Window w, XWindowAttributes& a) {
    return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

// The program's window inside trayer's panel: its tray icon.
std::optional<Window> icon_in_tray(Display* d) {
    return find_window(d, DefaultRootWindow(d), [&](Window w, bool inside_tray) {
        XWindowAttributes a{};
        return inside_tray && class_of(d, w) == "sotto/sotto" && viewable(d, w, a) && a.width >= 16;
    });
}

std::optional<std::pair<int, int>> centre(Display* d, Window w) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a) == 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
    return std::pair{x, y};
}

// The program on the test display, in a private configuration folder.
struct ProgramOnDisplay {
    ProgramOnDisplay() {
        if (!x.ok()) return;
        d = XOpenDisplay(nullptr);
    }
    ~ProgramOnDisplay() {
        if (d != nullptr) XCloseDisplay(d);
    }
    void start() { program = BackgroundProcess({kProgram.string()}, (home.root() / "stderr.log").string()); }
    std::string log() const { return read_text(home.sotto_dir() / "sotto.log"); }
    bool logged(const std::string& text, std::chrono::milliseconds timeout = 30s) const {
        return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
    }
    std::optional<int> exit_status(std::chrono::milliseconds timeout) {
        int status = -1;
        if (!wait_until([&] { return program.exited_with(status); }, timeout)) return std::nullopt;
        return status;
    }

    XDisplay x;
    IsolatedConfigHome home;
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};  // XEmbed, not StatusNotifierItem
    Display* d = nullptr;
    BackgroundProcess program;
};

TEST(TrayProgram, IconInTheTrayAndTheMenusExitItemEndsTheProgram) {
    ProgramOnDisplay p;
    ASSERT_TRUE(p.x.ok()) << p.x.failure();
    ASSERT_NE(p.d, nullptr);
    ASSERT_TRUE(p.x.start_tray_host());
    p.start();
    ASSERT_TRUE(p.logged("System tray icon created")) << p.log();
    std::optional<Window> icon;
    ASSERT_TRUE(wait_until([&] { return (icon = icon_in_tray(p.d)).has_value(); }, 30s)) << p.log();
    EXPECT_EQ(p.log().find("No system tray host"), std::string::npos);
    ASSERT_TRUE(p.logged("Keyboard hook installed"));

    // Click the icon once the tray has laid it out (its position has stopped
    // changing between polls for a while), then choose 退出, the menu's last item.
    std::optional<std::pair<int, int>> at;
    auto unchanged_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto now_at = centre(p.d, *icon);
            if (!now_at || now_at != at) {
                at = now_at;
                unchanged_since = std::chrono::steady_clock::now();
                return false;
            }
            return std::chrono::steady_clock::now() - unchanged_since >= 200ms;
        },
        15s));
    ASSERT_TRUE(p.x.run({"xdotool", "mousemove", std::to_string(at->first), std::to_string(at->second), "click", "1"}));
    auto menu_open = [&] {
        return find_window(p.d, DefaultRootWindow(p.d),
                           [&](Window w, bool) {
                               XWindowAttributes a{};
                               return class_of(p.d, w) == "sotto/sotto" && viewable(p.d, w, a) && a.override_redirect &&
                                      a.height > 30;
                           })
            .has_value();
    };
    ASSERT_TRUE(wait_until(menu_open, 15s));
    ASSERT_TRUE(p.x.run({"xdotool", "key", "Up", "Return"}));
    EXPECT_EQ(p.exit_status(30s), 0) << p.log();
    EXPECT_NE(p.log().find("Exit requested from tray menu"), std::string::npos) << p.log();
}

TEST(TrayProgram, StartsWithoutATrayHostWithAWarningAndTheIconAppearsWithTheHost) {
    ProgramOnDisplay p;
    ASSERT_TRUE(p.x.ok()) << p.x.failure();
    ASSERT_NE(p.d, nullptr);
    p.start();
    ASSERT_TRUE(p.logged("Keyboard hook installed")) << p.log();
    EXPECT_NE(p.log().find("WARN  sotto::tray::platform] No system tray host is running"), std::string::npos)
        << p.log();
    EXPECT_FALSE(p.exit_status(50ms).has_value()) << "the main loop keeps running";

    ASSERT_TRUE(p.x.start_tray_host());
    EXPECT_TRUE(wait_until([&] { return icon_in_tray(p.d).has_value(); }, 30s));
    ::kill(p.program.pid(), SIGTERM);
    EXPECT_EQ(p.exit_status(30s), 0) << p.log();
}

}  // namespace
}  // namespace sotto::test

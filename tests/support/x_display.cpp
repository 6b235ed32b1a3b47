/*
 * Runs a private Xvfb screen and, on request, openbox, trayer and xcompmgr as child processes. The
 * constructor reads the display number from Xvfb through a pipe and exports it as DISPLAY, so it
 * has to succeed before anything else is started. Each start method waits until its program owns
 * the X selection that marks its role, and the matching stop methods wait for that selection to
 * become free. Window searches and screenshots go through command line tools.
 */
#include "support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <string_view>

namespace sotto::test {

// On failure failure_ says why and DISPLAY keeps its old value.
XDisplay::XDisplay(int width, int height) {
    const std::string log = (dir_.path() / "xvfb.log").string();
    int fds[2];
    if (pipe(fds) != 0) {
        failure_ = "pipe failed";
        return;
    }
    // -displayfd picks a free display number and writes it once the server is ready.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    xvfb_ = BackgroundProcess(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, log);
    // Xvfb holds its own copy of the write end. If this one stayed open, the read below would get
    // no end of file when Xvfb dies.
    close(fds[1]);
    if (!xvfb_.running()) {
        close(fds[0]);
        failure_ = "cannot start Xvfb";
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd p{fds[0], POLLIN, 0};
    while (std::chrono::steady_clock::now() < deadline) {
        // Short polls let the loop look at the deadline again; a timeout or an interrupted poll
        // just goes round.
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        // The number ends at the line feed, or at end of file if the server died. Reading "99" and
        // a line feed gives the name ":99".
        if (read(fds[0], &c, 1) <= 0 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
        xvfb_.stop();
        failure_ = "Xvfb did not report a display: " + read_text(log);
        return;
    }
    name_ = ":" + number;
    display_env_.emplace("DISPLAY", name_);
}

XDisplay::~XDisplay() {
    // The programs drawing on the display go before the server they are connected to.
    compositor_.stop();
    tray_.stop();
    wm_.stop();
    xvfb_.stop();
}

// Opens its own connection for each query. A display that cannot be reached counts as not owned,
// so the stop methods do not wait in vain once the server is gone.
bool XDisplay::selection_owned(const std::string& atom) const {
    Display* d = XOpenDisplay(name_.c_str());
    if (d == nullptr) return false;
    // False lets XInternAtom create a name nobody has used yet; it then simply has no owner.
    const bool owned = XGetSelectionOwner(d, XInternAtom(d, atom.c_str(), False)) != None;
    XCloseDisplay(d);
    return owned;
}

namespace {

// Whether the window manager maps a fresh top-level window. Openbox takes WM_S0
// before it handles map requests, and drops those that arrive during its start:
// the probe is mapped again until the manager shows it.
bool window_manager_maps(const std::string& display, std::chrono::milliseconds timeout) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) return false;
    // A simple window leaves override-redirect off, so mapping it goes through the window manager,
    // which is what is being tested.
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool mapped = false;
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
        XMapWindow(d, probe);
        XSync(d, False);
        mapped = wait_until(
            [&] {
                XWindowAttributes attrs{};
                // IsViewable also requires the parents to be mapped, so a probe inside a frame not
                // yet shown does not count.
                return XGetWindowAttributes(d, probe, &attrs) != 0 && attrs.map_state == IsViewable;
            },
            std::chrono::milliseconds(500));
        if (!mapped) {
            // Withdraws the probe so that the next round sends a fresh map request. With half a
            // second per round, a 15 second timeout allows about 30 tries.
            XUnmapWindow(d, probe);
            XSync(d, False);
        }
    }
    XDestroyWindow(d, probe);
    XCloseDisplay(d);
    return mapped;
}

}  // namespace

bool XDisplay::start_window_manager() {
    if (!ok()) return false;
    wm_ = BackgroundProcess({"openbox", "--sm-disable"}, (dir_.path() / "openbox.log").string());
    const std::string screen_atom = "WM_S0";
    // The two waits run one after the other, so this can take about 30 seconds before it gives up.
    return wait_until([&] { return selection_owned(screen_atom); }, std::chrono::seconds(15)) &&
           window_manager_maps(name_, std::chrono::seconds(15));
}

bool XDisplay::start_tray_host() {
    if (!ok()) return false;
    tray_ = BackgroundProcess({"trayer", "--edge", "top", "--align", "right", "--width", "10", "--height", "32",
                               "--SetDockType", "true", "--expand", "true", "--transparent", "false"},
                              (dir_.path() / "trayer.log").string());
    return wait_until([&] { return selection_owned("_NET_SYSTEM_TRAY_S0"); }, std::chrono::seconds(15));
}

void XDisplay::stop_tray_host() {
    tray_.stop();
    // The result is ignored: after 10 seconds this returns even if the selection is still owned.
    wait_until([&] { return !selection_owned("_NET_SYSTEM_TRAY_S0"); }, std::chrono::seconds(10));
}

bool XDisplay::start_compositor() {
    if (!ok()) return false;
    compositor_ = BackgroundProcess({"xcompmgr"}, (dir_.path() / "xcompmgr.log").string());
    // Programs tell whether the screen is composited by the owner of this selection, so waiting
    // for it means they will see the compositor.
    return wait_until([&] { return selection_owned("_NET_WM_CM_S0"); }, std::chrono::seconds(15));
}

void XDisplay::stop_compositor() {
    compositor_.stop();
    wait_until([&] { return !selection_owned("_NET_WM_CM_S0"); }, std::chrono::seconds(10));
}

std::optional<std::string> XDisplay::run(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) const {
    const auto r = run_process(argv, timeout, {.own_group = true});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
}

namespace {

// Escapes a text for xdotool's --name, which takes a regular expression.
std::string regex_literal(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // "Sotto (1.2)" becomes "Sotto \(1\.2\)", so the brackets and the dot match only
        // themselves.
        if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string> XDisplay::find_window(const std::string& name, std::chrono::milliseconds timeout) const {
    std::string id;
    const bool found = wait_until(
        [&] {
            // The anchors demand the whole title; without them "Sotto" would also find "Sotto
            // Settings".
            const auto out = run({"xdotool", "search", "--onlyvisible", "--name", "^" + regex_literal(name) + "$"});
            // A failed or empty search means no such window yet, so polling goes on.
            if (!out || out->empty()) return false;
            // Ids come one per line; with several matches the first is taken.
            id = out->substr(0, out->find('\n'));
            while (!id.empty() && id.back() == ' ') id.pop_back();
            return true;
        },
        timeout);
    if (!found) return std::nullopt;
    return id;
}

bool XDisplay::screenshot(const std::string& png_path) const {
    return run({"import", "-window", "root", png_path}, std::chrono::seconds(30)).has_value();
}

}  // namespace sotto::test

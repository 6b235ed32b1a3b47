#include "support/x_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace sotto::test {

pid_t spawn_group(const std::vector<std::string>& argv, const std::string& log, int out_fd) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGTERM);
    sigaddset(&def, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return pid;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& log)
    : pid_(spawn_group(argv, log)) {}

BackgroundProcess::~BackgroundProcess() { stop(); }

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

BackgroundProcess BackgroundProcess::adopt(pid_t pid) {
    BackgroundProcess p;
    p.pid_ = pid;
    return p;
}

bool BackgroundProcess::exited_with(int& exit_status) {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::kill(-pid_, SIGKILL);  // anything it left in its group
        pid_ = -1;
        return true;
    }
    return false;
}

void BackgroundProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid_, SIGKILL);  // helpers it spawned (trayer's dbus-daemon, for one)
    pid_ = -1;
}

XDisplay::XDisplay(int width, int height) {
    const std::string log = (dir_.path() / "xvfb.log").string();
    int fds[2];
    if (pipe(fds) != 0) {
        failure_ = "pipe failed";
        return;
    }
    // -displayfd picks a free display number and writes it once the server is ready.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    xvfb_ = BackgroundProcess::adopt(spawn_group(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, log));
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
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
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
    compositor_.stop();
    tray_.stop();
    wm_.stop();
    xvfb_.stop();
}

bool XDisplay::selection_owned(const std::string& atom) const {
    Display* d = XOpenDisplay(name_.c_str());
    if (d == nullptr) return false;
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
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool mapped = false;
    while (!mapped && std::chrono::steady_clock::now() < deadline) {
        XMapWindow(d, probe);
        XSync(d, False);
        mapped = wait_until(
            [&] {
                XWindowAttributes attrs{};
                return XGetWindowAttributes(d, probe, &attrs) != 0 && attrs.map_state == IsViewable;
            },
            std::chrono::milliseconds(500));
        if (!mapped) {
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
    wait_until([&] { return !selection_owned("_NET_SYSTEM_TRAY_S0"); }, std::chrono::seconds(10));
}

bool XDisplay::start_compositor() {
    if (!ok()) return false;
    compositor_ = BackgroundProcess({"xcompmgr"}, (dir_.path() / "xcompmgr.log").string());
    return wait_until([&] { return selection_owned("_NET_WM_CM_S0"); }, std::chrono::seconds(15));
}

void XDisplay::stop_compositor() {
    compositor_.stop();
    wait_until([&] { return !selection_owned("_NET_WM_CM_S0"); }, std::chrono::seconds(10));
}

std::optional<std::string> XDisplay::run(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout) const {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    BackgroundProcess child = BackgroundProcess::adopt(spawn_group(argv, "/dev/null", fds[1]));
    close(fds[1]);
    if (!child.running()) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fds[0], POLLIN, 0};
    bool eof = false;
    while (!eof && std::chrono::steady_clock::now() < deadline) {
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) eof = true;
        else out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (!eof) return std::nullopt;  // timed out; the child is stopped with `child`
    int status = -1;
    if (!wait_until([&] { return child.exited_with(status); }, timeout)) return std::nullopt;
    if (status != 0) return std::nullopt;
    return out;
}

bool XDisplay::screenshot(const std::string& png_path) const {
    return run({"import", "-window", "root", png_path}, std::chrono::seconds(30)).has_value();
}

}  // namespace sotto::test

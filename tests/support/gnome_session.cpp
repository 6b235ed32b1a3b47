/*
 * Runs a private headless GNOME desktop for tests and talks to it through command-line clients.
 * The constructor brings it up in order: a session bus, mutter with XWayland, then a keyboard
 * helper if asked for. Each step needs what the earlier ones found, and the first failure stores a
 * reason in `failure_` and ends the start-up. Later calls build their clients' environment from
 * the names found then. The sockets, logs and copied texts all live in the one runtime folder.
 */
#include "support/gnome_session.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace sotto::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Start-ups on a loaded machine (sanitizer builds of the tests run alongside).
constexpr auto kStartTimeout = 60s;

// Whole seconds for a command line, rounded down: 60000 ms gives "60", 1999 ms gives "1".
std::string seconds(std::chrono::milliseconds bound) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
}

// What follows the first `prefix` in `text` up to the first of `stops` (or the
// line's end); empty when `prefix` is not there.
std::string after(const std::string& text, const std::string& prefix, const std::string& stops) {
    const std::size_t at = text.find(prefix);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + prefix.size();
    // With the prefix ending in a quote and "'" as the stop, a line naming 'wayland-0' yields
    // wayland-0. Text that ends without a stop or newline is taken to its end.
    const std::size_t end = text.find_first_of(stops + "\n", begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// XWayland's cookie file, which mutter writes into its runtime folder.
std::string xauthority_file(const fs::path& dir) {
    std::error_code ec;
    // With the error code, a folder that can't be opened gives an empty loop, and so an empty
    // result, instead of an exception.
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) return e.path().string();
    }
    return {};
}

}  // namespace

// Looks for an executable mutter only; true says nothing about the other programs the session
// runs, such as dbus-daemon or xdpyinfo.
bool GnomeSession::available() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        if (!d.empty() && ::access((fs::path(d) / "mutter").c_str(), X_OK) == 0) return true;
    }
    return false;
}

GnomeSession::GnomeSession(Options options) {
    const fs::path& dir = dir_.path();
    if (::geteuid() == 0) {
        // The desktop runs as nobody, owning its runtime folder, as a user's would.
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr || ::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            failure_ = "cannot hand the runtime folder to nobody";
            return;
        }
        // Put in front of the bus and mutter command lines; it stays empty when the tests are not
        // root. Clients don't get it and run as the tests' own user.
        run_as_ = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }
    ::chmod(dir.c_str(), 0700);
    // The bus comes before mutter, which is given its address in the environment.
    if (!start_bus()) return;

    std::vector<std::string> argv = run_as_;
    // XWayland too: mutter 43 starts it with the compositor.
    argv.insert(argv.end(), {"mutter", "--headless", "--wayland", "--virtual-monitor", options.monitor});
    // HOME in the runtime folder and in-memory GSettings keep the user's own configuration out of
    // the session, and the unset variables keep mutter from seeing a desktop the tests were
    // started from. The log is also an input: wait_ready reads the display names from it.
    ProcessOptions popts{.env = {{"XDG_RUNTIME_DIR", dir.string()},
                                 {"HOME", dir.string()},
                                 {"LANG", "C.UTF-8"},
                                 {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                 {"GSETTINGS_BACKEND", "memory"},
                                 {"NO_AT_BRIDGE", "1"}},
                         .unset = {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "XDG_CONFIG_HOME", "XDG_SESSION_TYPE",
                                   "XDG_CURRENT_DESKTOP", "WAYLAND_SOCKET", "SWAYSOCK"},
                         .own_group = true,
                         .log = dir / "mutter.log"};
    mutter_ = ChildProcess(argv, popts);
    if (!mutter_.started()) {
        failure_ = "cannot start mutter: " + mutter_.start_error();
        return;
    }
    if (!wait_ready()) return;
    if (options.keyboard) {
        // Only possible after wait_ready, since the client's environment needs the display names.
        // The helper is kept in `keyboard_` and runs on until the destructor stops it.
        keyboard_ = start_client({"/usr/bin/python3", SOTTO_SOURCE_DIR "/tests/support/mutter_keyboard.py"});
        // Its READY line alone is not enough: a Wayland client must see the keyboard too. Each of
        // the two waits has its own 60 s.
        if (!keyboard_.wait_for_line("READY", kStartTimeout) || !wait_for_keyboard(kStartTimeout)) {
            failure_ = "the seat got no keyboard: " + keyboard_.err() + "\n" + log();
            return;
        }
    }
    // Reached only when every step succeeded, so after a failed start these four stay empty.
    wayland_env_.emplace("WAYLAND_DISPLAY", display_);
    runtime_env_.emplace("XDG_RUNTIME_DIR", dir.string());
    x_env_.emplace("DISPLAY", x_display_);
    xauth_env_.emplace("XAUTHORITY", xauthority_);
}

bool GnomeSession::start_bus() {
    const fs::path& dir = dir_.path();
    // The socket's path is fixed here, so start_bus can watch for the file and clients need not
    // ask the daemon for its address.
    bus_address_ = "unix:path=" + (dir / "bus").string();
    // Nothing started on demand; every user may connect (the tests run as root,
    // the desktop as nobody) and own and reach every name.
    const fs::path conf = dir / "bus.conf";
    write_text(conf,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>" +
                   bus_address_ +
                   "</listen>\n"
                   "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    ::chmod(conf.c_str(), 0644);
    std::vector<std::string> argv = run_as_;
    // With --nofork the daemon stays the process started here, so `bus_` can tell whether it is
    // running and stop it.
    argv.insert(argv.end(), {"dbus-daemon", "--config-file=" + conf.string(), "--nofork"});
    bus_ = ChildProcess(argv, {.own_group = true, .log = dir / "bus.log"});
    if (!bus_.started()) {
        failure_ = "dbus-daemon did not start: " + bus_.start_error();
        return false;
    }
    // The wait also ends when the daemon exits, to fail at once instead of after 60 s. The second
    // check then tells the two endings apart, and rejects a socket whose daemon has died.
    if (!wait_until([&] { return fs::exists(dir / "bus") || !bus_.running(); }, kStartTimeout) || !bus_.running()) {
        failure_ = "dbus-daemon made no socket: " + read_text(dir / "bus.log");
        return false;
    }
    return true;
}

bool GnomeSession::wait_ready() {
    const fs::path& dir = dir_.path();
    const bool logged = wait_until(
        [&] {
            // True here only ends the wait early; the check after it turns an exited mutter into a
            // failure.
            if (!mutter_.running()) return true;
            const std::string text = read_text(dir / "mutter.log");
            // The whole log is read again in each round, and the names are overwritten until all
            // of them are there together with the Wayland socket's file.
            display_ = after(text, "Using Wayland display name '", "'");
            x_display_ = after(text, "Using public X11 display ", ", ");
            xauthority_ = xauthority_file(dir);
            return !display_.empty() && !x_display_.empty() && !xauthority_.empty() && fs::exists(dir / display_);
        },
        kStartTimeout);
    if (!logged || !mutter_.running()) {
        failure_ = std::string(mutter_.running() ? "mutter named no Wayland socket or X display" : "mutter exited") +
                   "; its log:\n" + log();
        return false;
    }
    // XWayland answering X clients (mutter may log its display before that).
    const ProcessOptions x11 = client_options();
    // Each probe may take 20 s, so one that hangs does not use up the whole wait.
    if (!wait_until([&] { return run_process({"xdpyinfo"}, 20s, x11).exit_code == 0; }, kStartTimeout)) {
        failure_ = "XWayland does not answer on " + x_display_ + "; mutter's log:\n" + log();
        return false;
    }
    // Its remote-desktop API on the bus.
    const ProcessResult waited = run_process(
        {"gdbus", "wait", "--session", "--timeout", seconds(kStartTimeout), "org.gnome.Mutter.RemoteDesktop"},
        kStartTimeout + 10s, x11);
    // gdbus gives up by itself after 60 s, 10 s before the outer limit, so a missing name normally
    // ends with gdbus's own message in `err`.
    if (waited.exit_code != 0) {
        failure_ = "mutter's remote desktop did not show up on its bus: " + waited.err + "\n" + log();
        return false;
    }
    return true;
}

// Stops in the reverse order of use: the clients, then the compositor they are connected to, then
// the bus. It also runs after a failed start, when some of these were never started.
GnomeSession::~GnomeSession() {
    copier_.stop();
    keyboard_.stop();
    mutter_.stop(std::chrono::seconds(5));
    bus_.stop();
}

std::string GnomeSession::log() const {
    return read_text(dir_.path() / "mutter.log") + "\nbus: " + read_text(dir_.path() / "bus.log");
}

// Valid once wait_ready has found the display names; before that they would be empty.
ProcessOptions GnomeSession::client_options(std::map<std::string, std::string> extra_env) const {
    ProcessOptions o;
    o.env = {
        {"WAYLAND_DISPLAY", display_},
        {"XDG_RUNTIME_DIR", dir_.path().string()},
        {"DISPLAY", x_display_},
        {"XAUTHORITY", xauthority_},
        {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"},
        {"GDK_BACKEND", "wayland"},
        {"QT_QPA_PLATFORM", "wayland"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
    };
    o.unset = {"SWAYSOCK"};
    // Applied last, so a caller's value replaces a default of the same name.
    for (auto& [k, v] : extra_env) o.env[k] = v;
    return o;
}

// The client runs on after the call, and the caller owns it; run_client instead waits for the end
// and returns the output.
ChildProcess GnomeSession::start_client(std::vector<std::string> argv,
                                        std::map<std::string, std::string> extra_env) const {
    return ChildProcess(std::move(argv), client_options(std::move(extra_env)));
}

ProcessResult GnomeSession::run_client(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    return run_process(argv, timeout, client_options());
}

bool GnomeSession::wait_for_keyboard(std::chrono::milliseconds timeout) const {
    // wl-paste needs the seat's keyboard (its serial) to ask for the selection.
    return wait_until(
        [&] {
            const ProcessResult r = run_client({"wl-paste", "--list-types"});
            // Only the complaint about the keyboard counts as not ready. wl-paste also fails on an
            // empty clipboard, which is fine here, so a positive exit code is accepted.
            return r.exit_code >= 0 && r.err.find("no keyboard") == std::string::npos;
        },
        timeout);
}

std::optional<std::string> GnomeSession::clipboard() const {
    const ProcessResult r = run_client({"wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8"});
    // Nothing is returned for an empty clipboard, one without text, or a failed client alike. No
    // string compares equal to that, not even an empty one.
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
}

std::optional<std::string> GnomeSession::x_clipboard() const {
    const ProcessResult r = run_client({"xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
}

bool GnomeSession::wait_for_clipboard(const std::string& expected, std::chrono::milliseconds timeout) const {
    // Wayland and X clients are asked separately, as mutter passes the selection between the two
    // sides and one may lag behind the other.
    return wait_until([&] { return clipboard() == expected && x_clipboard() == expected; }, timeout);
}

bool GnomeSession::copy(const std::string& text) {
    // A new file for each call (copy-1, copy-2, ...), so the text of an earlier copy is not
    // overwritten.
    const fs::path file = dir_.path() / ("copy-" + std::to_string(++copies_));
    write_text(file, text);
    // The old owner of the selection goes first. The new one must stay alive in `copier_`, because
    // an X selection is served by its owner on request.
    copier_.stop();
    // In the foreground (-quiet): it serves until another client takes the selection or it is stopped.
    copier_ =
        start_client({"xclip", "-quiet", "-selection", "clipboard", "-target", "UTF8_STRING", "-i", file.string()});
    if (!copier_.started()) return false;
    // xclip takes the X selection, so seeing the text through wl-paste shows that mutter has
    // passed it on to the Wayland side.
    return wait_until([&] { return clipboard() == text; }, 30s);
}

std::string GnomeSession::active_x11_class() const {
    const ProcessResult root = run_client({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
    const std::string window = after(root.out, "window id # ", " ,");
    // 0x0 means that no X window is active, for instance while a Wayland window has the focus.
    if (window.empty() || window == "0x0") return {};
    // With no stop characters the rest of the line is returned as xprop prints it, quotes
    // included, such as "xterm", "XTerm".
    return after(run_client({"xprop", "-id", window, "WM_CLASS"}).out, "WM_CLASS(STRING) = ", "");
}

}  // namespace sotto::test

/*
 * Brings up a headless compositor in a temporary folder and drives it through command-line
 * clients: swaymsg for focus, wl-copy and wl-paste for the clipboard, wtype for typing. The
 * constructor prepares the folder, the command and the environment, then wait_ready() fills in the
 * socket names and the X display that client_options() and swaymsg() use. A start-up problem is
 * left as text in failure_, so that is checked before anything else is called. Questions about the
 * desktop's state are answered by running a program afresh each time, and the waiting methods poll
 * those answers.
 */
#include "support/sway_session.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

namespace sotto::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Start-ups on a loaded machine (sanitizer builds of the tests run alongside).
constexpr auto kStartTimeout = 60s;

// The first socket named wayland-* in `dir` (not its lock file).
std::string wayland_socket(const fs::path& dir) {
    // With the error_code form, a folder that cannot be opened gives an empty loop instead of an
    // exception, so a caller that polls just tries again. The bare name is returned, since clients
    // look up WAYLAND_DISPLAY inside XDG_RUNTIME_DIR.
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos && e.is_socket(ec)) return name;
    }
    return {};
}

// Unlike wayland_socket() this returns the full path, which is what swaymsg -s and SWAYSOCK take.
std::string sway_ipc_socket(const fs::path& dir) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("sway-ipc.", 0) == 0 && e.is_socket(ec)) return e.path().string();
    }
    return {};
}

// The focused node of sway's tree, depth first.
const nlohmann::json* focused_node(const nlohmann::json& node) {
    if (node.value("focused", false)) return &node;
    // Floating windows hang in a list of their own, so both lists are searched at each level.
    for (const char* key : {"nodes", "floating_nodes"}) {
        if (!node.contains(key)) continue;
        for (const nlohmann::json& child : node[key]) {
            if (const nlohmann::json* f = focused_node(child)) return f;
        }
    }
    return nullptr;
}

}  // namespace

SwaySession::SwaySession(Options options) {
    const fs::path& dir = dir_.path();
    std::vector<std::string> argv;
    const bool root = ::geteuid() == 0;
    if (root) {
        // The compositor runs as nobody, owning its runtime folder.
        const passwd* nobody = ::getpwnam("nobody");
        // The owner has to change before the compositor starts, because it creates its sockets in
        // this folder as nobody.
        if (nobody == nullptr || ::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
            failure_ = "cannot hand the runtime folder to nobody";
            return;
        }
        // A prefix: the compositor's own command is appended after the "--". Clearing the groups
        // drops the supplementary groups inherited from root.
        argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }
    ::chmod(dir.c_str(), 0700);
    std::map<std::string, std::string> env = {
        {"XDG_RUNTIME_DIR", dir.string()}, {"HOME", dir.string()},           {"LANG", "C.UTF-8"},
        {"WLR_BACKENDS", "headless"},      {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_RENDERER", "pixman"},
    };
    if (options.compositor == Compositor::Sway) {
        std::string config = "output HEADLESS-1 resolution 1280x800\n";
        config += "focus_follows_mouse no\n";
        if (options.xwayland) {
            config += "xwayland enable\n";
            // XWayland's display, once sway runs commands (after XWayland is up);
            // the test's own user (root) may connect to it too.
            const std::string tmp = (dir / "x-display.tmp").string();
            // The inner shell expands DISPLAY and, for a user other than root, id -un. The name
            // goes to a temporary file that mv then renames within the folder, so wait_ready()
            // sees either no x-display file or a complete one.
            config += "exec sh -c 'xhost +si:localuser:" + std::string(root ? "root" : "$(id -un)") +
                      " >/dev/null; printf %s \"$DISPLAY\" > " + tmp + " && mv " + tmp + " " +
                      (dir / "x-display").string() + "'\n";
        } else {
            config += "xwayland disable\n";
        }
        // Comes last, so the caller's lines follow the defaults above.
        config += options.extra_config;
        write_text(dir / "sway.config", config);
        ::chmod((dir / "sway.config").c_str(), 0644);
        argv.insert(argv.end(), {"sway", "-c", (dir / "sway.config").string()});
    } else {
        argv.insert(argv.end(),
                    {"weston", "--backend=headless-backend.so", "--socket=wayland-1", "--idle-time=0", "--no-config"});
    }
    // The compositor's environment: ours without another desktop's variables.
    ProcessOptions popts{.env = env,
                         .unset = {"WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK", "XDG_CONFIG_HOME", "XDG_SESSION_TYPE",
                                   "WAYLAND_SOCKET", "XAUTHORITY"},
                         .own_group = true,
                         .log = (dir / "compositor.log").string()};
    // Set before wait_ready(), which reads it to decide whether an X display is to be waited for.
    xwayland_ = options.compositor == Compositor::Sway && options.xwayland;
    compositor_ = ChildProcess(argv, popts);
    if (!compositor_.started()) {
        failure_ = "cannot start the compositor: " + compositor_.start_error();
        return;
    }
    if (!wait_ready(options.compositor)) return;
    // The test's own environment changes only once the desktop is up; after a failed start both
    // variables stay as they were.
    wayland_env_.emplace("WAYLAND_DISPLAY", display_);
    runtime_env_.emplace("XDG_RUNTIME_DIR", dir.string());
}

// Waits in stages: the Wayland socket, then for sway its IPC socket, an answer on it, and the X
// display if asked for. Each stage has its own kStartTimeout, and the first that fails sets
// failure_ with the log attached.
bool SwaySession::wait_ready(Compositor compositor) {
    const fs::path& dir = dir_.path();
    auto exited = [this] { return !compositor_.running(); };
    const bool up = wait_until(
        [&] {
            // A dead compositor ends the wait at once instead of using up the timeout; the check
            // after the loop tells this from success.
            if (exited()) return true;
            display_ = wayland_socket(dir);
            if (display_.empty()) return false;
            if (compositor == Compositor::Weston) return true;
            swaysock_ = sway_ipc_socket(dir);
            return !swaysock_.empty();
        },
        kStartTimeout);
    if (!up || exited()) {
        failure_ =
            std::string(exited() ? "the compositor exited" : "no Wayland socket appeared") + "; its log:\n" + log();
        return false;
    }
    if (compositor == Compositor::Sway) {
        // Answering on its IPC socket: the configuration has been read.
        if (!wait_until([&] { return swaymsg({"-t", "get_version"}).exit_code == 0; }, kStartTimeout)) {
            failure_ = "sway does not answer on its IPC socket; its log:\n" + log();
            return false;
        }
        if (xwayland_) {
            if (!wait_until([&] { return !read_text(dir / "x-display").empty(); }, kStartTimeout)) {
                failure_ = "XWayland did not come up; the compositor's log:\n" + log();
                return false;
            }
            x_display_ = read_text(dir / "x-display");
        }
    }
    return true;
}

SwaySession::~SwaySession() {
    // The copier is a client of the compositor, so it goes first. The folder is a member and is
    // removed only after this body has run.
    copier_.stop();
    compositor_.stop(std::chrono::seconds(5));
}

std::string SwaySession::log() const { return read_text(dir_.path() / "compositor.log"); }

ProcessOptions SwaySession::client_options(std::map<std::string, std::string> extra_env) const {
    ProcessOptions o;
    o.env = {
        {"WAYLAND_DISPLAY", display_},
        {"XDG_RUNTIME_DIR", dir_.path().string()},
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"},
        {"GDK_BACKEND", "wayland"},
        {"QT_QPA_PLATFORM", "wayland"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
    };
    if (!swaysock_.empty()) o.env["SWAYSOCK"] = swaysock_;
    if (!x_display_.empty()) {
        o.env["DISPLAY"] = x_display_;
    } else {
        o.unset.push_back("DISPLAY");
    }
    // Applied last, so a caller's value replaces a default of the same name.
    for (auto& [k, v] : extra_env) o.env[k] = v;
    return o;
}

ChildProcess SwaySession::start_client(std::vector<std::string> argv,
                                       std::map<std::string, std::string> extra_env) const {
    // The returned process belongs to the caller; the session keeps no handle on it.
    return ChildProcess(std::move(argv), client_options(std::move(extra_env)));
}

ProcessResult SwaySession::run_client(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    return run_process(argv, timeout, client_options());
}

ProcessResult SwaySession::swaymsg(const std::vector<std::string>& args) const {
    // The socket is named explicitly, so this already works inside wait_ready(), before the
    // constructor has set any variables.
    std::vector<std::string> argv = {"swaymsg", "-s", swaysock_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, 20s);
}

std::string SwaySession::focused_app_id() const {
    const ProcessResult r = swaymsg({"-r", "-t", "get_tree"});
    if (r.exit_code != 0) return {};
    // Parsing without exceptions: malformed output gives a discarded value, which counts as no
    // focus.
    const nlohmann::json tree = nlohmann::json::parse(r.out, nullptr, false);
    if (tree.is_discarded()) return {};
    const nlohmann::json* f = focused_node(tree);
    if (f == nullptr) return {};
    // The type is checked because app_id can be present but null, as for XWayland windows.
    if (f->contains("app_id") && (*f)["app_id"].is_string()) return (*f)["app_id"].get<std::string>();
    // XWayland windows: their WM_CLASS.
    if (f->contains("window_properties")) return (*f)["window_properties"].value("class", std::string());
    return {};
}

bool SwaySession::wait_for_focus(const std::string& app_id, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return focused_app_id() == app_id; }, timeout);
}

std::optional<std::string> SwaySession::clipboard(const std::string& mime) const {
    const ProcessResult r = run_client({"wl-paste", "--no-newline", "--type", mime});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
}

std::vector<std::string> SwaySession::clipboard_types() const {
    const ProcessResult r = run_client({"wl-paste", "--list-types"});
    if (r.exit_code != 0) return {};
    return split_lines(r.out);
}

bool SwaySession::wait_for_clipboard(const std::string& expected, const std::string& mime,
                                     std::chrono::milliseconds timeout) const {
    // An absent clipboard (nullopt) equals no string, so expecting "" still needs a clipboard that
    // offers this form.
    return wait_until([&] { return clipboard(mime) == expected; }, timeout);
}

bool SwaySession::copy(const std::string& bytes, const std::string& mime) {
    // Numbered per call (copy-1, copy-2, ...), so each copier reads a file of its own.
    const fs::path file = dir_.path() / ("copy-" + std::to_string(++copies_));
    write_text(file, bytes);
    copier_.stop();
    // Emptied first, so that the bytes showing up below are the new copier's
    // (whoever owned the clipboard may offer the same).
    if (run_client({"wl-copy", "--clear"}).exit_code != 0) return false;
    // clipboard_types() returns an empty list when wl-paste fails, which is how it reports an
    // empty clipboard.
    if (!wait_until([&] { return clipboard_types().empty(); }, 30s)) return false;
    // In the foreground: it serves until another program takes the clipboard or it is stopped.
    copier_ = ChildProcess({"sh", "-c", "exec wl-copy --foreground --type \"$1\" < \"$2\"", "sh", mime, file.string()},
                           client_options());
    // The exec above replaces the shell, so copier_pid() is the pid of wl-copy itself. The type
    // and path are passed as shell arguments, so no character in them needs quoting.
    if (!copier_.started()) return false;
    // Starting is not enough: wl-copy offers the bytes a little later, so they are read back until
    // they match.
    return wait_until([&] { return clipboard(mime) == bytes; }, 30s);
}

bool SwaySession::type(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"wtype"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_client(argv).exit_code == 0;
}

}  // namespace sotto::test

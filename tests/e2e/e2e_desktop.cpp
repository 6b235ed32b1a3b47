/*
 * Builds a private desktop for a dictation test and drives sotto on it from outside, through key
 * presses, played speech and the files it writes. The constructor only lays out paths; start()
 * brings up the desktop, points the environment at the temporary folders and focuses the target,
 * so it must succeed before sotto is launched or a key is pressed. Results come back by polling:
 * the log, the target's text file and the window list are read anew on each call, which lets the
 * queries serve as wait_until conditions.
 */
#include "e2e/e2e_desktop.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "support/records.hpp"

namespace sotto::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kBuild = SOTTO_BINARY_DIR;
const fs::path kSource = SOTTO_SOURCE_DIR;

}  // namespace

// The unsigned char parameter matters for UTF-8 text: std::tolower is undefined for negative
// values other than EOF, which bytes from 0x80 up can be as plain char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::vector<std::string> records(const fs::path& log) { return log_records(read_text(log)); }

// rfind with position 0 can match only at the start of a record. The search includes `from`
// itself, so looking for the next record of the same kind must begin one past the last hit.
std::optional<std::size_t> find_record(const std::vector<std::string>& recs, const std::string& prefix,
                                       std::size_t from) {
    for (std::size_t i = from; i < recs.size(); ++i)
        if (recs[i].rfind(prefix, 0) == 0) return i;
    return std::nullopt;
}

// `from` counts records of the whole log, not tray states. A record ending in "Tray state: Idle"
// yields "Idle".
std::vector<std::string> tray_states(const fs::path& log, std::size_t from) {
    std::vector<std::string> out;
    const std::string prefix = "DEBUG sotto::tray::platform] Tray state: ";
    const auto recs = records(log);
    for (std::size_t i = from; i < recs.size(); ++i)
        if (recs[i].rfind(prefix, 0) == 0) out.push_back(recs[i].substr(prefix.size()));
    return out;
}

// To wait for a repeated event, take this count before the action and wait until it grows.
std::size_t count_records(const fs::path& log, const std::string& prefix) {
    const auto recs = records(log);
    return static_cast<std::size_t>(
        std::count_if(recs.begin(), recs.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
}

E2eDesktop::E2eDesktop() {
    home = dir.path() / "home";
    runtime = dir.path() / "runtime";
    log = home / "sotto" / "sotto.log";
    history = home / "sotto" / "history.json";
    typed_file = dir.path() / "typed.txt";
    speech = dir.path() / "speech.wav";
}

// Members are destroyed in reverse order of declaration: the target first, then the environment
// overrides, and only then the folder, PulseAudio and the display.
E2eDesktop::~E2eDesktop() = default;

testing::AssertionResult E2eDesktop::start() {
    if (!fs::exists(kSpeechRaw)) return testing::AssertionFailure() << "pocketsphinx-testdata is missing";
    if (!x.ok()) return testing::AssertionFailure() << x.failure();
    if (!x.start_window_manager()) return testing::AssertionFailure() << "no window manager";
    if (!x.start_tray_host()) return testing::AssertionFailure() << "no tray host";
    if (!pulse.failure().empty()) return testing::AssertionFailure() << pulse.failure();
    if (!pulse.add_microphone("micfeed", "Microphone", 16000, 1, "s16le")) {
        return testing::AssertionFailure() << "no microphone";
    }

    fs::create_directories(home);
    fs::create_directories(runtime);
    // The XDG base directory specification wants the runtime folder accessible to its owner alone.
    fs::permissions(runtime, fs::perms::owner_all);
    xdg_config_.emplace("XDG_CONFIG_HOME", home.string());
    xdg_runtime_.emplace("XDG_RUNTIME_DIR", runtime.string());
    home_env_.emplace("HOME", home.string());
    pulse_env_.emplace("PULSE_SERVER", pulse.address());

    // Raw audio has no header, so the rate, sample format and channel count must be spelled out.
    if (!x.run({"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", kSpeechRaw.string(),
                speech.string()})) {
        return testing::AssertionFailure() << "sox failed";
    }

    // The target, focused.
    target_.emplace(
        std::vector<std::string>{(kSource / "tests/e2e/target.py").string(), "Sotto e2e target", typed_file.string()},
        (dir.path() / "target.log").string());
    // The typed-text file appearing is the sign that the target is up.
    if (!wait_until([&] { return fs::exists(typed_file); }, 30s)) {
        return testing::AssertionFailure() << "no target: " << read_text(dir.path() / "target.log");
    }
    if (!activate_target()) return testing::AssertionFailure() << "cannot focus the target";
    return testing::AssertionSuccess();
}

BackgroundProcess E2eDesktop::start_sotto(bool own_network, const std::vector<std::string>& env) {
    std::vector<std::string> argv;
    if (!env.empty()) {
        argv.push_back("env");
        argv.insert(argv.end(), env.begin(), env.end());
    }
    if (own_network) {
        // A new network namespace starts with loopback down. sh -c takes the path appended below
        // as $0, and exec replaces the shell with sotto, so stopping the process reaches sotto and
        // not a wrapper.
        for (const char* a : {"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\""})
            argv.emplace_back(a);
    }
    argv.push_back((kBuild / "sotto").string());
    return BackgroundProcess(argv, (dir.path() / "sotto.err").string());
}

BackgroundProcess E2eDesktop::start_sotto_with(const std::vector<std::string>& env,
                                               const std::vector<std::vector<std::string>>& companions) {
    // Single-quotes a word for sh; an inner quote closes, escapes and reopens, so it's becomes
    // 'it'\''s'.
    auto quote = [](const std::string& word) {
        std::string q = "'";
        for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string script = "ip link set lo up || exit 1\n";
    // Companions are put in the background without waiting for them to be ready, and get neither
    // `env` nor the CPU limit.
    for (const auto& companion : companions) {
        for (const auto& word : companion) script += quote(word) + " ";
        script += "&\n";
    }
    // Two CPUs, as on the machines this runs on: the server sizes its compute
    // threads by the CPUs it may use, and fifteen threads on a shared machine
    // wait for each other more than they work.
    script += env.empty() ? "exec taskset -c 0,1" : "exec taskset -c 0,1 env";
    // A quoted NAME=value is no assignment to the shell, hence the env command that takes it as an
    // argument.
    for (const auto& e : env) script += " " + quote(e);
    script += " " + quote((kBuild / "sotto").string()) + "\n";
    const fs::path file = dir.path() / "start-sotto.sh";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // sh opens it.
    std::ofstream(file) << script;
    const std::vector<std::string> argv = {"unshare", "--net", "--", "sh", file.string()};
    return BackgroundProcess(argv, (dir.path() / "sotto.err").string());
}

// Replaces the whole file, so each call must pass the full configuration.
void E2eDesktop::write_config(const std::string& toml) {
    fs::create_directories(home / "sotto");
    std::ofstream(home / "sotto" / "config.toml") << toml;
}

// Searches from the start of the log, so a record of an earlier dictation also counts.
bool E2eDesktop::logged(const std::string& prefix) const { return find_record(records(log), prefix).has_value(); }

bool E2eDesktop::wait_logged(const std::string& prefix, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return logged(prefix); }, timeout);
}

std::string E2eDesktop::diagnostics() const {
    return "log:\n" + read_text(log) + "\nstandard error:\n" + read_text(dir.path() / "sotto.err");
}

std::string E2eDesktop::typed() const { return read_text(typed_file); }

std::optional<std::string> E2eDesktop::focused() { return x.run({"xdotool", "getwindowfocus"}); }

bool E2eDesktop::overlay_visible() {
    // xdotool takes the name as a regular expression; the anchors keep out "Sotto e2e target" and
    // the error dialog.
    const auto found = x.run({"xdotool", "search", "--onlyvisible", "--name", "^Sotto$"});
    return found && !found->empty();
}

// The result may hold several window ids, one per line.
std::optional<std::string> E2eDesktop::error_dialog() {
    auto found = x.run({"xdotool", "search", "--onlyvisible", "--name", "^Sotto 错误$"});
    if (!found || found->empty()) return std::nullopt;
    return found;
}

bool E2eDesktop::activate_target() {
    // The first --sync waits for the window to exist, the second for it to become active.
    return x.run({"xdotool", "search", "--sync", "--name", "^Sotto e2e target$", "windowactivate", "--sync"})
        .has_value();
}

// The keys stay down after xdotool exits, until release_chord() lifts them.
bool E2eDesktop::hold_chord() { return x.run({"xdotool", "keydown", "Control_L", "keydown", "Super_L"}).has_value(); }

bool E2eDesktop::release_chord() { return x.run({"xdotool", "keyup", "Super_L", "keyup", "Control_L"}).has_value(); }

bool E2eDesktop::speak() { return speak(speech); }

bool E2eDesktop::speak(const std::filesystem::path& recording) {
    // "micfeed" must match the name start() gave the microphone.
    return pulse.play_to_end(recording, "micfeed");
}

}  // namespace sotto::test

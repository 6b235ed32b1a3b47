#pragma once
// The desktop of the Wayland end-to-end tests: a headless sway or weston (no
// XWayland, so no X display at all), a private PulseAudio whose microphone plays
// recorded speech, a fresh configuration folder, and the real program started the
// way a session starts it, in a network namespace of its own (the bundled server
// it starts on the built-in loopback port is then its own, whatever runs beside).
//
// sway runs as nobody, and so do the `sotto --ptt` commands its bindings run; the
// program's socket only takes commands from its own user, so on sway the program
// is nobody's too: its home, configuration and the PulseAudio socket it uses are
// open to nobody.
//
//   WaylandE2eDesktop d({.extra_config = "bindsym F9 exec ..."});
//   ASSERT_TRUE(d.start("[api]\nlocal_model = \"pocketsphinx\"\n"));
//   ChildProcess sotto = d.start_sotto(WaylandE2eDesktop::User::Nobody);

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/records.hpp"
#include "support/sway_session.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

class WaylandE2eDesktop {
public:
    enum class User { Nobody, Self };
    static constexpr uid_t kNobody = 65534;

    inline static const std::filesystem::path kProgram = std::filesystem::path(SOTTO_BINARY_DIR) / "sotto";

    // Generous bounds: two cores shared with other builds and sanitizer runs.
    static std::chrono::milliseconds slow(int seconds) {
        return std::chrono::milliseconds(1000LL * seconds * SOTTO_TEST_SLOWDOWN);
    }

    // The files here are written before the compositor starts, so that its
    // configuration can name them (a log for the bindings, say).
    WaylandE2eDesktop() {
        home = dir.path() / "home";
        log = home / "sotto" / "sotto.log";
        history = home / "sotto" / "history.json";
        speech = open.path() / "speech.wav";
        bindings_log = open.path() / "bindings.log";
        ::chmod(open.path().c_str(), 0777);
        ::chmod(dir.path().c_str(), 0755);
    }

    // The compositor, the microphone (with a second socket of its server that any
    // local user may use), the speech as WAV, and the configuration `toml`.
    testing::AssertionResult start(SwaySession::Options options, const std::string& toml) {
        if (!std::filesystem::exists(kSpeechRaw))
            return testing::AssertionFailure() << "pocketsphinx-testdata is missing";
        if (!pulse.failure().empty()) return testing::AssertionFailure() << pulse.failure();
        if (!pulse.add_microphone("micfeed", "Microphone", 16000, 1, "s16le")) {
            return testing::AssertionFailure() << "no microphone: " << pulse.log();
        }
        pulse_socket = open.path() / "pulse.sock";
        const ProcessResult loaded = pulse.pactl(
            {"load-module", "module-native-protocol-unix", "socket=" + pulse_socket.string(), "auth-anonymous=1"});
        if (loaded.exit_code != 0) return testing::AssertionFailure() << "no shared socket: " << loaded.err;
        const ProcessResult converted = run_process({"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16",
                                                     "-c", "1", kSpeechRaw.string(), speech.string()},
                                                    slow(30));
        if (converted.exit_code != 0) return testing::AssertionFailure() << "sox failed: " << converted.err;

        std::filesystem::create_directories(home / "sotto");
        write_text(home / "sotto" / "config.toml", toml);
        session.emplace(std::move(options));
        if (!session->ok()) return testing::AssertionFailure() << session->failure();
        return testing::AssertionSuccess();
    }

    SwaySession& desktop() { return *session; }

    // The program as a session starts it: on the Wayland display, without an X
    // display, told by XDG_CURRENT_DESKTOP which desktop this is. `env` is added.
    ChildProcess start_sotto(User user, const std::string& current_desktop,
                             std::map<std::string, std::string> env = {}) {
        std::vector<std::string> argv = {"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$@\"",
                                         "sh"};
        if (user == User::Nobody) hand_to_nobody(home);
        for (std::string& word : as(user)) argv.push_back(std::move(word));
        argv.push_back(kProgram.string());
        ProcessOptions o;
        o.env = {{"XDG_RUNTIME_DIR", session->runtime_dir().string()},
                 {"WAYLAND_DISPLAY", session->display()},
                 {"XDG_SESSION_TYPE", "wayland"},
                 {"XDG_CURRENT_DESKTOP", current_desktop},
                 {"XDG_CONFIG_HOME", home.string()},
                 {"HOME", home.string()},
                 {"LANG", "C.UTF-8"},
                 {"PULSE_SERVER", "unix:" + pulse_socket.string()}};
        o.unset = {"DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM", "SWAYSOCK"};
        if (env.count("DBUS_SESSION_BUS_ADDRESS") == 0) o.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
        for (auto& [k, v] : env) o.env[k] = v;
        o.own_group = true;
        o.log = (dir.path() / "sotto.err").string();
        return ChildProcess(argv, o);
    }

    // Runs `sotto --ptt word` on this desktop as `user` (bounded).
    ProcessResult ptt(User user, const std::string& word) const {
        std::vector<std::string> argv = as(user);
        argv.insert(argv.end(), {kProgram.string(), "--ptt", word});
        return run_process(argv, slow(20), session->client_options());
    }

    // The start of a command line that runs a program as `user`.
    static std::vector<std::string> as(User user) {
        if (user == User::Self) return {};
        return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }

    std::vector<std::string> recs() const { return log_records(read_text(log)); }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& r : recs()) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    bool logged(const std::string& needle) const { return read_text(log).find(needle) != std::string::npos; }
    bool wait_logged(const std::string& needle, int seconds) const {
        return wait_until([&] { return logged(needle); }, slow(seconds));
    }
    bool wait_count(const std::string& prefix, std::size_t n, int seconds) const {
        return wait_until([&] { return count(prefix) >= n; }, slow(seconds));
    }

    // The history's entries (empty while there is none).
    nlohmann::json history_entries() const {
        const nlohmann::json j = nlohmann::json::parse(read_text(history), nullptr, false);
        return j.is_array() ? j : nlohmann::json::array();
    }
    bool wait_history(std::size_t n, int seconds) const {
        return wait_until([&] { return history_entries().size() >= n; }, slow(seconds));
    }

    // Plays the speech into the microphone and waits until it has played.
    bool speak() {
        return pulse.play_to_end(speech, "micfeed", slow(120));
    }

    std::string diagnostics() const {
        return "log:\n" + read_text(log) + "\nstandard error:\n" + read_text(dir.path() / "sotto.err") +
               "\nbindings:\n" + read_text(bindings_log) + "\ncompositor:\n" + (session ? session->log() : "");
    }

    static void hand_to_nobody(const std::filesystem::path& root) {
        ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0) << root;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
        }
    }

    TempDir dir;   // the test's own files
    TempDir open;  // files every local user may read and write (nobody's commands, sockets)
    PulseServer pulse;
    std::filesystem::path home, log, history, speech, bindings_log, pulse_socket;
    std::optional<SwaySession> session;
};

// A sway binding of F9 that runs `sotto --ptt word` and notes the command's word
// and exit status in `log`.
inline std::string ptt_binding(const std::string& flags, const std::string& word, const std::filesystem::path& log) {
    return "bindsym " + flags + " F9 exec sh -c '" + WaylandE2eDesktop::kProgram.string() + " --ptt " + word + " >>" +
           log.string() + " 2>&1; echo " + word + " $? >>" + log.string() + "'\n";
}

}  // namespace sotto::test

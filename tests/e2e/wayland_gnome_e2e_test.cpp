// A whole dictation on a headless GNOME (mutter with XWayland): the real program
// started as the session's user (nobody), the chord's press and release sent as
// `sotto --ptt press` and `sotto --ptt release` (a GNOME custom shortcut fires on
// the press alone; users there bind `sotto --ptt toggle`), recorded speech played
// into the microphone, the bundled server (PocketSphinx) started by the program
// itself, and the words pasted into a Wayland-native GTK entry (zenity): the X11
// clipboard through XWayland, the keystroke through the real xdg-desktop-portal,
// whose stand-in backend passes it on to mutter's own remote desktop as GNOME's
// backend does. What the user had copied is back afterwards.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.hpp"
#include "support/gnome_session.hpp"
#include "support/private_bus.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/records.hpp"
#include "support/test_support.hpp"

namespace sotto::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.sottotest";
const fs::path kProgram = fs::path(SOTTO_BINARY_DIR) / "sotto";
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

std::chrono::milliseconds slow(int seconds) {
    return std::chrono::milliseconds(1000LL * seconds * SOTTO_TEST_SLOWDOWN);
}

class GnomeDictation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!GnomeSession::available()) GTEST_SKIP() << "mutter is not installed";
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the desktop and the program as one user (nobody)";
        if (!fs::exists(kSpeechRaw)) GTEST_SKIP() << "pocketsphinx-testdata is missing";
        home_ = dir_.path() / "home";
        log_ = home_ / "sotto" / "sotto.log";
        ::chmod(open_.path().c_str(), 0777);
        ::chmod(dir_.path().c_str(), 0755);
    }

    // The microphone, with a second socket of its server that nobody may use, and
    // the speech as WAV.
    testing::AssertionResult start_microphone() {
        if (!pulse_.failure().empty()) return testing::AssertionFailure() << pulse_.failure();
        if (!pulse_.add_microphone("micfeed", "Microphone", 16000, 1, "s16le")) {
            return testing::AssertionFailure() << "no microphone: " << pulse_.log();
        }
        pulse_socket_ = open_.path() / "pulse.sock";
        const ProcessResult loaded = pulse_.pactl(
            {"load-module", "module-native-protocol-unix", "socket=" + pulse_socket_.string(), "auth-anonymous=1"});
        if (loaded.exit_code != 0) return testing::AssertionFailure() << "no shared socket: " << loaded.err;
        speech_ = open_.path() / "speech.wav";
        const ProcessResult converted = run_process({"sox", "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16",
                                                     "-c", "1", kSpeechRaw.string(), speech_.string()},
                                                    slow(30));
        if (converted.exit_code != 0) return testing::AssertionFailure() << "sox failed: " << converted.err;
        return testing::AssertionSuccess();
    }

    // The session's bus of the program, nobody's: the real portal in front of the
    // stand-in backend, which types into mutter.
    testing::AssertionResult start_portal() {
        const fs::path bus_dir = open_.path() / "bus";
        fs::create_directories(bus_dir);
        if (::chown(bus_dir.c_str(), kNobody, kNobody) != 0) return testing::AssertionFailure() << "chown " << bus_dir;
        record_ = open_.path() / "calls.jsonl";
        bus_.emplace(PrivateBus::Options{
            .dir = bus_dir,
            .run_as = kAsNobody,
            .services = {{.argv = {"/usr/bin/python3",
                                   std::string(SOTTO_SOURCE_DIR) + "/tests/output/remote_desktop_backend.py", "--name",
                                   kBackendName, "--record", record_.string(), "--type-with-mutter",
                                   gnome_->bus_address()},
                          .portal_name = kBackendName,
                          .portal_interfaces = {"org.freedesktop.impl.portal.RemoteDesktop"}}},
            .portal = true,
            .bound = slow(30)});
        if (!bus_->ok()) return testing::AssertionFailure() << bus_->failure() << "\n" << bus_->logs();
        return testing::AssertionSuccess();
    }

    // The program as a GNOME session starts it, in a network namespace of its own
    // (the bundled server on the built-in port is then its own).
    void start_program(const std::string& toml) {
        fs::create_directories(home_ / "sotto");
        write_text(home_ / "sotto" / "config.toml", toml);
        ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
        for (const auto& e : fs::recursive_directory_iterator(home_)) {
            ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
        }
        std::vector<std::string> argv = {"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$@\"",
                                         "sh"};
        argv.insert(argv.end(), kAsNobody.begin(), kAsNobody.end());
        argv.push_back(kProgram.string());
        ProcessOptions o = gnome_->client_options({{"XDG_CONFIG_HOME", home_.string()},
                                                   {"HOME", home_.string()},
                                                   {"PULSE_SERVER", "unix:" + pulse_socket_.string()},
                                                   {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
        o.unset = {"QT_QPA_PLATFORM", "GDK_BACKEND", "SWAYSOCK"};
        o.env.erase("QT_QPA_PLATFORM");
        o.env.erase("GDK_BACKEND");
        o.own_group = true;
        o.log = dir_.path() / "sotto.err";
        program_ = ChildProcess(argv, o);
        ASSERT_TRUE(program_.started()) << program_.start_error();
    }

    ProcessResult ptt(const std::string& word) const {
        std::vector<std::string> argv = kAsNobody;
        argv.insert(argv.end(), {kProgram.string(), "--ptt", word});
        return run_process(argv, slow(20), gnome_->client_options());
    }

    bool logged(const std::string& needle) const { return read_text(log_).find(needle) != std::string::npos; }
    bool wait_logged(const std::string& needle, int seconds) const {
        return wait_until([&] { return logged(needle); }, slow(seconds));
    }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& r : log_records(read_text(log_))) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    nlohmann::json history() const {
        const nlohmann::json j = nlohmann::json::parse(read_text(home_ / "sotto" / "history.json"), nullptr, false);
        return j.is_array() ? j : nlohmann::json::array();
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& r : read_json_lines(record_)) {
            if (r.value("call", "") == "NotifyKeyboardKeysym") {
                out.push_back(r.value("name", "") + (r.value("state", 0) == 1 ? "+" : "-"));
            }
        }
        return out;
    }
    // A key the user types, through the backend's session of mutter's.
    // As nobody, whom alone the bus admits.
    bool tap(unsigned keysym) const {
        std::vector<std::string> argv = kAsNobody;
        argv.insert(argv.end(), {"gdbus", "call", "--address", bus_->address(), "--dest", kBackendName, "--object-path",
                                 "/org/sotto/test", "--method", "org.sotto.test.RemoteDesktopBackend.TapKey",
                                 std::to_string(keysym)});
        const ProcessResult r = run_process(argv, slow(20));
        return r.exit_code == 0 && r.out.find("uint32 1") != std::string::npos;
    }
    std::string diagnostics() const {
        return "log:\n" + read_text(log_) + "\nstandard error:\n" + read_text(dir_.path() / "sotto.err") +
               "\nportal:\n" + (bus_ ? bus_->logs() : "") + "\nbackend:\n" + read_text(record_) + "\nmutter:\n" +
               (gnome_ ? gnome_->log() : "");
    }

    TempDir dir_;   // the test's own files
    TempDir open_;  // files nobody may read and write too
    PulseServer pulse_;
    fs::path home_, log_, speech_, pulse_socket_, record_;
    std::optional<GnomeSession> gnome_;
    std::optional<PrivateBus> bus_;
    ChildProcess program_;
};

TEST_F(GnomeDictation, PttPressAndReleasePastesSpeechIntoAWaylandGtkEntry) {
    ASSERT_TRUE(start_microphone());
    gnome_.emplace();
    ASSERT_TRUE(gnome_->ok()) << gnome_->failure();
    ASSERT_TRUE(start_portal());
    GnomeSession& gnome = *gnome_;

    // Not the first start: the once-only keyboard prompt was dismissed before.
    start_program(
        "[general]\naccessibility_prompt_shown = true\n[api]\nlanguage = \"en-US\"\nlocal_model = "
        "\"pocketsphinx\"\n");
    ASSERT_TRUE(wait_logged("Push-to-talk commands accepted at " + gnome.runtime_dir().string(), 60)) << diagnostics();
    ASSERT_TRUE(wait_logged("Paste keystroke through the RemoteDesktop portal", 60)) << diagnostics();
    ASSERT_TRUE(wait_logged("paste: X11 clipboard through XWayland + RemoteDesktop portal keystroke", 30))
        << diagnostics();
    EXPECT_TRUE(
        logged("INFO  sotto] Desktop: wayland (gnome), chord: compositor binding (sotto --ptt); XWayland keys "
               "only while an X11 window has focus, paste: X11 clipboard through XWayland + RemoteDesktop "
               "portal keystroke"))
        << diagnostics();
    ASSERT_TRUE(wait_logged("Bundled recognition server is ready at", 120)) << diagnostics();
    // The portal's session typed its first key: the seat has its keyboard.
    ASSERT_TRUE(gnome.wait_for_keyboard(slow(30))) << diagnostics();

    // A Wayland-native GTK entry with the keyboard focus (its protocol log says
    // when), and a text the user had copied.
    const fs::path wayland_log = dir_.path() / "zenity.wayland";
    ChildProcess zenity = gnome.start_client(
        {"sh", "-c", "WAYLAND_DEBUG=client exec zenity --entry --text dictation 2>\"$0\"", wayland_log.string()});
    ASSERT_TRUE(zenity.started()) << zenity.start_error();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& line : split_lines(read_text(wayland_log))) {
                if (line.find("wl_keyboard@") != std::string::npos && line.find(".enter(") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        slow(30)))
        << "zenity never got the keyboard focus\n"
        << diagnostics();
    const std::string previous = "what the user copied before";
    ASSERT_TRUE(gnome.copy(previous)) << diagnostics();

    const ProcessResult pressed = ptt("press");
    ASSERT_EQ(pressed.exit_code, 0) << pressed.err;
    ASSERT_TRUE(wait_until([&] { return count("INFO  sotto] Recording started") >= 1; }, slow(30))) << diagnostics();
    ASSERT_TRUE(pulse_.play_to_end(speech_, "micfeed", slow(120))) << pulse_.log();
    EXPECT_EQ(count("INFO  sotto] Recording stopped"), 0u) << diagnostics();
    const ProcessResult released = ptt("release");
    ASSERT_EQ(released.exit_code, 0) << released.err;
    ASSERT_TRUE(wait_until([&] { return history().size() >= 1; }, slow(90))) << diagnostics();

    // Control+V through the portal into mutter, then the user's Return.
    EXPECT_TRUE(wait_until([&] { return keys().size() >= 4; }, slow(30))) << diagnostics();
    EXPECT_EQ(keys(), (std::vector<std::string>{"Control_L+", "v+", "v-", "Control_L-"}));
    ASSERT_TRUE(tap(0xFF0D)) << diagnostics();
    ASSERT_EQ(zenity.wait_exit(slow(30)), 0) << zenity.err() << diagnostics();
    std::string in_entry = zenity.out();
    if (!in_entry.empty() && in_entry.back() == '\n') in_entry.pop_back();
    EXPECT_NE(lower(in_entry).find("go forward"), std::string::npos) << "in the entry: '" << in_entry << "'\n"
                                                                     << diagnostics();
    const nlohmann::json entries = history();
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    EXPECT_EQ(entries[0]["text"].get<std::string>(), in_entry);
    EXPECT_TRUE(gnome.wait_for_clipboard(previous, slow(60))) << "wl-paste: " << gnome.clipboard().value_or("(none)")
                                                              << ", xclip: " << gnome.x_clipboard().value_or("(none)");
    EXPECT_EQ(count("ERROR"), 0u) << diagnostics();

    // SIGTERM to the program alone, as a session's end sends it.
    ASSERT_EQ(::kill(program_.pid(), SIGTERM), 0);
    EXPECT_EQ(program_.wait_exit(slow(30)), 0) << diagnostics();
    program_.stop();
}

}  // namespace
}  // namespace sotto::test

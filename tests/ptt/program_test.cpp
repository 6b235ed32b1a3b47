// `sotto --ptt` against the real program on a private desktop: Xvfb with a window
// manager, a private PulseAudio microphone, a scripted recognition peer (which
// answers 你好) and a Qt paste target with the focus. The command and the XTest
// chord drive the same dictations, in hold and in toggle mode.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "peers/process.hpp"
#include "support/process.hpp"
#include "support/pulse_server.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"
#include "support/x_keyboard.hpp"

namespace sotto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(SOTTO_BINARY_DIR) + "/sotto";

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir)) ++n;
    return n;
}

// The desktop, the peer and the program's folders; the program started on demand.
class PttBench {
public:
    explicit PttBench(HotkeyMode mode) : failure_(set_up(mode)) {}

    testing::AssertionResult ready() const {
        return failure_.empty() ? testing::AssertionSuccess() : testing::AssertionFailure() << failure_;
    }

    // Starts the program and waits until it takes commands.
    testing::AssertionResult start_program() {
        const std::size_t before = count(log(), "Push-to-talk commands accepted at ");
        program = BackgroundProcess({kProgram}, (home.root() / "program.err").string());
        if (!wait_until([&] { return count(log(), "Push-to-talk commands accepted at ") > before; }, 30s)) {
            return testing::AssertionFailure() << "the program takes no commands\n" << diagnostics();
        }
        return testing::AssertionSuccess();
    }

    ProcessResult ptt(const std::string& command) {
        ProcessResult r = run_process({kProgram, "--ptt", command}, 30s);
        elapsed.push_back(r.elapsed);
        return r;
    }

    std::string log() const { return read_text(home.sotto_dir() / "sotto.log"); }
    std::size_t logged(const std::string& what) const { return count(log(), what); }
    bool wait_logged(const std::string& what, std::size_t n) const {
        return wait_until([&] { return logged(what) >= n; }, 20s);
    }
    // Waits until more audio than `before` messages has reached the peer.
    bool wait_audio_beyond(std::size_t before) const {
        return wait_until([&] { return peer.audio_sizes().size() > before; }, 20s);
    }
    std::string diagnostics() const {
        return "log:\n" + log() + "\nstderr:\n" + read_text(home.root() / "program.err") + "\npeer:\n" +
               read_text(peer.record_file());
    }

    XDisplay x;
    PulseServer pulse;
    SelfhostPeer peer{"normal"};
    TempDir dir;
    IsolatedConfigHome home;
    fs::path runtime = dir.path() / "run";
    std::optional<ScopedEnv> pulse_env, runtime_env;
    std::optional<PasteTarget> target;
    BackgroundProcess program;
    std::vector<std::chrono::milliseconds> elapsed;

private:
    // What is missing, if anything.
    std::string set_up(HotkeyMode mode) {
        if (!x.ok()) return x.failure();
        if (!x.start_window_manager()) return "no window manager";
        if (!pulse.failure().empty()) return pulse.failure();
        if (!pulse.add_microphone("micfeed", "Microphone", 16000, 1, "s16le")) return pulse.log();
        if (!peer.running()) return peer.start_error();
        pulse_env.emplace("PULSE_SERVER", pulse.address());
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        runtime_env.emplace("XDG_RUNTIME_DIR", runtime.string());

        Config config;
        config.api.selfhost_url = peer.url();
        config.feedback.show_overlay = false;
        config.feedback.play_sound = false;
        config.hotkey.mode = mode;
        if (!config.save()) return "config not saved";
        target.emplace(dir.path());
        if (!target->wait_ready()) return target->log();
        return {};
    }

    std::string failure_;
};

const std::string kStarted = "INFO  sotto] Recording started";
const std::string kStopped = "INFO  sotto] Recording stopped";
const std::string kFinal = "INFO  sotto] Final ASR result: ";

std::string joined(const std::vector<std::chrono::milliseconds>& times) {
    std::string out;
    for (const auto t : times) out += std::to_string(t.count()) + " ms ";
    return out;
}

// press and release as a compositor's two bindings send them; toggle as GNOME's one.
TEST(PttProgram, PressAndReleaseMakeOneDictationAndTwoTogglesAnother) {
    PttBench b(HotkeyMode::Hold);
    ASSERT_TRUE(b.ready());
    ASSERT_TRUE(b.start_program());

    for (const auto& [start, stop] : {std::pair{"press", "release"}, std::pair{"toggle", "toggle"}}) {
        SCOPED_TRACE(start);
        const std::size_t n = b.logged(kFinal) + 1;
        const std::size_t audio = b.peer.audio_sizes().size();
        const ProcessResult started = b.ptt(start);
        EXPECT_EQ(started.exit_code, 0) << started.err;
        EXPECT_EQ(started.err, "");
        ASSERT_TRUE(b.wait_logged(kStarted, n)) << b.diagnostics();
        // Recording until told otherwise: audio keeps reaching the recogniser.
        ASSERT_TRUE(b.wait_audio_beyond(audio)) << b.diagnostics();
        const ProcessResult stopped = b.ptt(stop);
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        ASSERT_TRUE(b.wait_logged(kFinal, n)) << b.diagnostics();
        EXPECT_EQ(b.logged(kStopped), n);
    }
    EXPECT_TRUE(b.target->wait_text("你好你好")) << b.target->text();
    // The commands never started a program of their own.
    EXPECT_EQ(b.logged("INFO  sotto] Sotto v0.1.0 starting"), 1u);
    EXPECT_EQ(b.logged("INFO  sotto::ptt::platform] Push-to-talk command: "), 4u);
    std::printf("sotto --ptt round trips: %s\n", joined(b.elapsed).c_str());
    b.program.stop();
}

// Toggle mode: one chord press starts, the next stops, releases do nothing; the
// command's press and release behave as the chord's, toggle as ever.
TEST(PttProgram, ToggleModeWithTheChordAndWithTheCommand) {
    PttBench b(HotkeyMode::Toggle);
    ASSERT_TRUE(b.ready());
    ASSERT_TRUE(b.start_program());
    XKeyboard keys;
    ASSERT_TRUE(keys.ok());
    const auto chord = [&] {
        keys.press("Control_L");
        keys.press("Super_L");
        keys.release("Super_L");
        keys.release("Control_L");
        return true;
    };
    const auto command = [&](const std::string& word) {
        const ProcessResult r = b.ptt(word);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.exit_code == 0;
    };
    const struct {
        const char* what;
        std::function<bool()> start;
        std::function<bool()> between;  // must not stop the recording
        std::function<bool()> stop;
    } ways[] = {
        {"the chord", chord, [] { return true; }, chord},
        {"press and release", [&] { return command("press"); }, [&] { return command("release"); },
         [&] { return command("press") && command("release"); }},
        {"toggle", [&] { return command("toggle"); }, [] { return true; }, [&] { return command("toggle"); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        const std::size_t n = b.logged(kFinal) + 1;
        ASSERT_TRUE(way.start());
        ASSERT_TRUE(b.wait_logged(kStarted, n)) << b.diagnostics();
        ASSERT_TRUE(way.between());
        // Released, and still recording: more audio arrives, nothing stops.
        const std::size_t audio = b.peer.audio_sizes().size();
        ASSERT_TRUE(b.wait_audio_beyond(audio)) << b.diagnostics();
        EXPECT_EQ(b.logged(kStopped), n - 1);
        ASSERT_TRUE(way.stop());
        ASSERT_TRUE(b.wait_logged(kFinal, n)) << b.diagnostics();
        EXPECT_EQ(b.logged(kStopped), n);
        EXPECT_EQ(b.logged(kStarted), n) << "one start for each dictation";
    }
    EXPECT_TRUE(b.target->wait_text("你好你好你好")) << b.target->text();
    b.program.stop();
}

// An instance killed outright leaves its socket behind: the command says nobody is
// there, and the next start takes the name over.
TEST(PttProgram, AKilledInstancesSocketIsReplacedByTheNextStart) {
    PttBench b(HotkeyMode::Hold);
    ASSERT_TRUE(b.ready());
    ASSERT_TRUE(b.start_program());
    const fs::path socket = b.runtime / "sotto" / "ptt.sock";
    b.program.signal(SIGKILL);
    ASSERT_TRUE(b.program.wait_exit(30s));
    ASSERT_TRUE(fs::is_socket(socket));

    const ProcessResult dead = b.ptt("press");
    EXPECT_EQ(dead.exit_code, 1);
    EXPECT_EQ(dead.err, "Sotto 未在运行。\n");

    ASSERT_TRUE(b.start_program());
    EXPECT_EQ(b.logged("Replaced the stale push-to-talk socket " + socket.string()), 1u) << b.log();
    const ProcessResult alive = b.ptt("toggle");
    EXPECT_EQ(alive.exit_code, 0) << alive.err;
    EXPECT_TRUE(b.wait_logged(kStarted, 1)) << b.diagnostics();
    // A quit removes it.
    b.program.signal(SIGTERM);
    EXPECT_TRUE(b.program.wait_exit(30s));
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// Without a running instance nothing is started or written, whatever the folders
// hold; a command line that is not one gets the usage.
TEST(PttProgram, WithoutAnInstanceOrWithABadCommandLine) {
    TempDir dir;
    const fs::path runtime = dir.path() / "run";
    const fs::path home = dir.path() / "home";
    fs::create_directories(runtime / "sotto");
    fs::create_directories(home);
    fs::permissions(runtime / "sotto", fs::perms::owner_all, fs::perm_options::replace);
    const ProcessOptions env{
        .env = {{"XDG_RUNTIME_DIR", runtime.string()}, {"XDG_CONFIG_HOME", home.string()}, {"HOME", home.string()}},
        .unset = {"DISPLAY", "WAYLAND_DISPLAY"}};
    const auto run = [&](std::vector<std::string> words) {
        words.insert(words.begin(), kProgram);
        return run_process(words, 30s, env);
    };

    for (const bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "a dead socket at the name" : "nothing at the name");
        if (stale) {
            BackgroundProcess gone({"/usr/bin/python3", "-c",
                                    "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])",
                                    (runtime / "sotto" / "ptt.sock").string()});
            ASSERT_TRUE(gone.wait_exit(30s));
            ASSERT_TRUE(fs::is_socket(runtime / "sotto" / "ptt.sock"));
        }
        const std::size_t before = entries(dir.path());
        for (const char* word : {"press", "release", "toggle"}) {
            const ProcessResult r = run({"--ptt", word});
            EXPECT_EQ(r.exit_code, 1) << word;
            EXPECT_EQ(r.err, "Sotto 未在运行。\n") << word;
            EXPECT_EQ(r.out, "") << word;
        }
        EXPECT_EQ(entries(dir.path()), before) << "no lock, no log, no configuration";
    }

    const std::vector<std::vector<std::string>> bad = {
        {"--ptt"}, {"--ptt", "PRESS"}, {"--ptt", "press", "release"}, {"press"}, {"--toggle"}, {"--ptt", ""},
    };
    for (const auto& words : bad) {
        const ProcessResult r = run(words);
        EXPECT_EQ(r.exit_code, 2) << words.front();
        EXPECT_TRUE(r.err.starts_with("用法：sotto [--ptt press|release|toggle]\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const ProcessResult help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("用法：sotto")) << help.out;
    EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace sotto::test

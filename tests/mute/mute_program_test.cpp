// The sotto program with muting on, against a private PulseAudio server and X
// display: the default sink is muted while the chord is held and set back when it
// is released, and also when the program crashes while recording.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
#include "config/config.hpp"
#include "peers/process.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

namespace {

using namespace std::chrono_literals;
using sotto::test::BackgroundProcess;
using sotto::test::IsolatedConfigHome;
using sotto::test::PulseServer;
using sotto::test::read_text;
using sotto::test::ScopedEnv;
using sotto::test::SelfhostPeer;
using sotto::test::wait_until;
using sotto::test::XDisplay;

const std::string kProgram = std::string(SOTTO_BINARY_DIR) + "/sotto";

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

class MuteProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok()) << x_.failure();
        ASSERT_TRUE(server_.failure().empty()) << server_.failure();
        ASSERT_TRUE(server_.add_microphone("micfeed", "Microphone", 16000, 1, "s16le"));
        ASSERT_TRUE(peer_.running()) << peer_.start_error();
        pulse_env_.emplace("PULSE_SERVER", server_.address());
        // Where the program keeps its lock and the mute state, private to the test.
        ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
        runtime_env_.emplace("XDG_RUNTIME_DIR", runtime_.path().string());

        sotto::Config config;
        config.api.selfhost_url = peer_.url();
        config.feedback.mute_system_audio = true;
        config.feedback.show_overlay = false;
        ASSERT_TRUE(config.save());
        ASSERT_EQ(server_.pactl({"set-sink-mute", "@DEFAULT_SINK@", "0"}).exit_code, 0);

        program_ = BackgroundProcess({kProgram}, (home_.root() / "program.err").string());
        ASSERT_TRUE(wait_until([&] { return log().find("Keyboard hook installed") != std::string::npos; }, 30s))
            << log();
    }

    std::string log() const { return read_text(home_.sotto_dir() / "sotto.log"); }
    // The program's log, then what it wrote to standard error (a sanitizer's report,
    // what the crash hook's command said).
    std::string output() const { return log() + "\n--- standard error:\n" + read_text(home_.root() / "program.err"); }
    std::optional<bool> sink_muted() {
        auto r = server_.pactl({"get-sink-mute", "@DEFAULT_SINK@"});
        if (r.out.find("Mute: yes") != std::string::npos) return true;
        if (r.out.find("Mute: no") != std::string::npos) return false;
        return std::nullopt;
    }
    bool keys(const std::string& action) { return x_.run({"xdotool", action, "Control_L", "Super_L"}).has_value(); }

    XDisplay x_;
    PulseServer server_;
    SelfhostPeer peer_{"normal"};
    IsolatedConfigHome home_;
    std::optional<ScopedEnv> pulse_env_;
    sotto::test::TempDir runtime_;
    std::optional<ScopedEnv> runtime_env_;
    BackgroundProcess program_;
};

TEST_F(MuteProgramTest, OutputIsMutedWhileRecordingAndSetBackAfterwards) {
    ASSERT_TRUE(keys("keydown"));
    EXPECT_TRUE(wait_until([&] { return sink_muted() == true; }, 15s)) << log();
    ASSERT_TRUE(keys("keyup"));
    EXPECT_TRUE(wait_until([&] { return sink_muted() == false; }, 15s)) << log();
    program_.stop();
}

TEST_F(MuteProgramTest, ACrashWhileRecordingSetsTheOutputBack) {
    ASSERT_TRUE(keys("keydown"));
    ASSERT_TRUE(wait_until([&] { return sink_muted() == true; }, 15s)) << log();
    ASSERT_EQ(::kill(program_.pid(), SIGSEGV), 0);
    int status = 0;
    const bool exited = wait_until([&] { return program_.exited_with(status); }, 15s);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs the handler of a fault signal at once, wherever the
    // thread is, even inside its own runtime: it takes the signal for a real fault.
    // Sent from outside, as here, it can land while the runtime holds its locks,
    // and the handler's calls then wait for ever (seen twice under load). Such a
    // crash is then no different from kill -9: the state file is still there, and
    // the next start puts the output back.
    if (!exited) {
        ASSERT_EQ(::kill(program_.pid(), SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return program_.exited_with(status); }, 15s));
        BackgroundProcess next({kProgram}, (home_.root() / "program.err").string());
        EXPECT_TRUE(wait_until([&] { return sink_muted() == false; }, 30s)) << output();
        next.stop();
        keys("keyup");
        return;
    }
#endif
    ASSERT_TRUE(exited) << output();
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(status, 1);  // AddressSanitizer's own handler reports the signal and exits with 1
#elif !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(status, -1);  // killed by the signal, as it would have been without the hook
#endif
    EXPECT_TRUE(wait_until([&] { return sink_muted() == false; }, 15s)) << output();
    // Set back by the crash hook itself: nothing is left for the next start.
    EXPECT_FALSE(std::filesystem::exists(runtime_.path() / "sotto-mute.state")) << output();
    keys("keyup");
}

// The terminal that started the program goes away while it records: it ends as on
// SIGTERM, and the output is set back on the way.
TEST_F(MuteProgramTest, SighupWhileRecordingEndsTheProgramAndSetsTheOutputBack) {
    ASSERT_TRUE(keys("keydown"));
    ASSERT_TRUE(wait_until([&] { return sink_muted() == true; }, 15s)) << log();
    ASSERT_EQ(::kill(program_.pid(), SIGHUP), 0);
    int status = -2;
    ASSERT_TRUE(wait_until([&] { return program_.exited_with(status); }, 30s)) << output();
    EXPECT_EQ(status, 0) << output();
    EXPECT_EQ(sink_muted(), false) << output();
    EXPECT_NE(log().find("Platform quit signal received, shutting down"), std::string::npos);
    keys("keyup");
}

// kill -9 while muted: nothing in the program can run. Its next start puts the
// output back before anything else, and a dictation after that finds it as it was.
TEST_F(MuteProgramTest, AfterKillNineWhileMutedTheNextStartSetsTheOutputBack) {
    ASSERT_TRUE(keys("keydown"));
    ASSERT_TRUE(wait_until([&] { return sink_muted() == true; }, 15s)) << log();
    ASSERT_EQ(::kill(program_.pid(), SIGKILL), 0);
    int status = -2;
    ASSERT_TRUE(wait_until([&] { return program_.exited_with(status); }, 15s)) << output();
    keys("keyup");
    EXPECT_EQ(sink_muted(), true) << "nothing could have set it back yet";

    BackgroundProcess next({kProgram}, (home_.root() / "program.err").string());
    ASSERT_TRUE(wait_until([&] { return sink_muted() == false; }, 30s)) << output();
    EXPECT_TRUE(wait_until(
        [&] {
            return log().find(
                       "INFO  sotto::mute] Restored the mute state of speaker left by an earlier run (not "
                       "muted)") != std::string::npos;
        },
        15s))
        << log();
    ASSERT_TRUE(wait_until([&] { return count_of(log(), "Keyboard hook installed") == 2; }, 30s)) << log();

    // The next dictation records "not muted" as the earlier state, and puts that back.
    ASSERT_TRUE(keys("keydown"));
    EXPECT_TRUE(wait_until([&] { return sink_muted() == true; }, 15s)) << log();
    ASSERT_TRUE(keys("keyup"));
    EXPECT_TRUE(wait_until([&] { return sink_muted() == false; }, 15s)) << log();
    next.stop();
}

}  // namespace

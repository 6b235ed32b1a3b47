// The mute guard against a real, private PulseAudio server.
#include "mute/mute_guard.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using sotto::mute::GUARD_ACTIVE;
using sotto::mute::MuteGuard;
using sotto::mute::PREV_STATE;
using sotto::test::LogCapture;
using sotto::test::PulseServer;
using sotto::test::ScopedEnv;
using sotto::test::wait_until;

constexpr const char* kSkipActive = "MuteGuard: another guard already active, skipping";
constexpr const char* kSkipRead = "Failed to read mute state, skipping mute: ";

// The folder where the guard keeps its state file, private to each test.
class PrivateRuntime {
public:
    PrivateRuntime() { ::chmod(dir_.path().c_str(), 0700); }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path state_file() const { return dir_.path() / "sotto-mute.state"; }

private:
    sotto::test::TempDir dir_;
    ScopedEnv env_{"XDG_RUNTIME_DIR", dir_.path().string()};
};

class MuteGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.failure().empty()) << server_.failure();
        env_.emplace("PULSE_SERVER", server_.address());
    }
    std::map<std::string, std::string> child_env() const {
        return {{"PULSE_SERVER", server_.address()}, {"XDG_RUNTIME_DIR", runtime_.path().string()}};
    }

    // The default sink's mute state as pactl sees it.
    std::optional<bool> sink_muted() {
        auto r = server_.pactl({"get-sink-mute", "@DEFAULT_SINK@"});
        if (r.exit_code != 0) return std::nullopt;
        if (r.out.find("Mute: yes") != std::string::npos) return true;
        if (r.out.find("Mute: no") != std::string::npos) return false;
        return std::nullopt;
    }
    void set_sink_muted(bool muted) {
        ASSERT_EQ(server_.pactl({"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"}).exit_code, 0);
        ASSERT_EQ(sink_muted(), muted);
    }

    std::optional<bool> sink_muted(const std::string& sink) {
        auto r = server_.pactl({"get-sink-mute", sink});
        if (r.out.find("Mute: yes") != std::string::npos) return true;
        if (r.out.find("Mute: no") != std::string::npos) return false;
        return std::nullopt;
    }

    PulseServer server_;
    std::optional<ScopedEnv> env_;
    PrivateRuntime runtime_;
};

TEST_F(MuteGuardTest, MutesWhileAliveAndPutsBackWhatItFound) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "muted before" : "not muted before");
        set_sink_muted(before);
        auto guard = MuteGuard::create();
        ASSERT_TRUE(guard);
        EXPECT_EQ(sink_muted(), true);
        EXPECT_TRUE(GUARD_ACTIVE.load());
        EXPECT_EQ(PREV_STATE.load(), before ? 1 : 0);
        EXPECT_EQ(sotto::mute::get_mute().value_or(!before), true);

        guard.reset();
        EXPECT_EQ(sink_muted(), before);
        EXPECT_FALSE(GUARD_ACTIVE.load());
        EXPECT_EQ(PREV_STATE.load(), 2);
    }
}

// The service the controller uses: a second guard while one lives is skipped,
// changes nothing and leaves the first guard's restore intact.
TEST_F(MuteGuardTest, SecondGuardIsSkipped) {
    set_sink_muted(false);
    LogCapture log;
    sotto::mute::SystemMute mute;
    std::shared_ptr<void> first = mute.create_guard();
    ASSERT_TRUE(first);
    std::shared_ptr<void> second = mute.create_guard();
    EXPECT_FALSE(second);
    EXPECT_TRUE(log.contains(std::string("WARN  sotto::mute] ") + kSkipActive)) << log.text();
    EXPECT_TRUE(GUARD_ACTIVE.load());
    EXPECT_EQ(PREV_STATE.load(), 0);
    EXPECT_EQ(sink_muted(), true);

    first.reset();
    EXPECT_EQ(sink_muted(), false);
    // A new guard can be made once the first is gone.
    std::shared_ptr<void> again = mute.create_guard();
    EXPECT_TRUE(again);
    EXPECT_EQ(sink_muted(), true);
    again.reset();
    EXPECT_EQ(sink_muted(), false);
}

// A release that cannot reach the server logs the error and still frees the slot.
TEST_F(MuteGuardTest, LostServerOnReleaseIsLogged) {
    set_sink_muted(false);
    auto guard = MuteGuard::create();
    ASSERT_TRUE(guard);
    server_.kill_server();
    LogCapture log;
    guard.reset();
    EXPECT_TRUE(
        log.contains("ERROR sotto::mute] Failed to restore mute state: set mute state of output speaker") ||
        log.contains("ERROR sotto::mute] Failed to restore mute state: connect to PulseAudio to set mute state"))
        << log.text();
    EXPECT_FALSE(GUARD_ACTIVE.load());
    EXPECT_EQ(PREV_STATE.load(), 2);
    // Kept for the next start, which tries again.
    EXPECT_EQ(sotto::test::read_text(runtime_.state_file()), "0\nspeaker\n");
}

// A program that crashes while a guard is alive leaves the output as it was.
TEST_F(MuteGuardTest, CrashWhileGuardIsAliveRestoresTheOutput) {
    for (const char* how : {"segv", "abort", "terminate"}) {
        SCOPED_TRACE(how);
        set_sink_muted(false);
        auto r = sotto::test::run_process({MUTE_CRASH_CHILD, how}, 30s, {.env = child_env()});
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.out, "MUTED\n") << r.err;  // the guard was alive when it died
        EXPECT_NE(r.exit_code, 0) << r.err;    // and it died (-1: by a signal)
        EXPECT_NE(r.exit_code, 2) << r.err;
        EXPECT_TRUE(wait_until([&] { return sink_muted() == false; }, 10s)) << r.err;
        // Restored by the hook: nothing is left for the next start to do.
        EXPECT_FALSE(std::filesystem::exists(runtime_.state_file()));
    }
}

TEST_F(MuteGuardTest, CrashWithOutputAlreadyMutedLeavesItMuted) {
    set_sink_muted(true);
    auto r = sotto::test::run_process({MUTE_CRASH_CHILD, "abort"}, 30s, {.env = child_env()});
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.out, "MUTED\n") << r.err;
    EXPECT_EQ(sink_muted(), true);
}

// The server mutes the output but its answer comes too late: creation gives up,
// and what the request did is undone rather than left with no guard to undo it.
TEST_F(MuteGuardTest, AMuteAnsweredTooLateIsPutBack) {
    set_sink_muted(false);
    sotto::test::TempDir dir;
    const auto release = dir.path() / "release";
    // Connection 1 reads the state; connection 2 mutes, and its answers are held
    // once it has sent its third packet (authentication, client name, the request).
    std::string socket_path = server_.address();
    socket_path.erase(0, std::string("unix:").size());
    sotto::test::ChildProcess relay({"/usr/bin/python3", HELD_REPLY_RELAY, socket_path, "--hold", "2", "--packets", "3",
                                     "--release", release.string()});
    const auto port = relay.wait_for_line("", 15s);
    ASSERT_TRUE(port) << relay.err();
    ScopedEnv through_relay("PULSE_SERVER", "tcp:127.0.0.1:" + *port);
    LogCapture log;
    EXPECT_FALSE(MuteGuard::create());
    std::ofstream(release).close();
    EXPECT_TRUE(log.contains("WARN  sotto::mute] Failed to mute system audio: set mute state of output speaker"))
        << log.text();
    EXPECT_EQ(sink_muted(), false) << log.text();
    EXPECT_FALSE(GUARD_ACTIVE.load());
    EXPECT_EQ(PREV_STATE.load(), 2);
}

// While the output is muted its earlier state is on disk, private to us, and gone
// once the guard has put it back.
TEST_F(MuteGuardTest, TheStateFileLivesExactlyAsLongAsTheMute) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "muted before" : "not muted before");
        set_sink_muted(before);
        auto guard = MuteGuard::create();
        ASSERT_TRUE(guard);
        EXPECT_EQ(sotto::test::read_text(runtime_.state_file()), std::string(before ? "1" : "0") + "\nspeaker\n");
        struct stat st {};
        ASSERT_EQ(::stat(runtime_.state_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        guard.reset();
        EXPECT_FALSE(std::filesystem::exists(runtime_.state_file()));
    }
}

// The default output changes during the recording: the one that was muted is put
// back, and the new default is left as it was.
TEST_F(MuteGuardTest, TheOutputThatWasMutedIsPutBackAfterTheDefaultChanged) {
    ASSERT_EQ(server_.pactl({"load-module", "module-null-sink", "sink_name=headset"}).exit_code, 0);
    ASSERT_EQ(server_.pactl({"set-sink-mute", "headset", "0"}).exit_code, 0);
    set_sink_muted(false);
    auto guard = MuteGuard::create();
    ASSERT_TRUE(guard);
    ASSERT_EQ(server_.pactl({"set-default-sink", "headset"}).exit_code, 0);
    guard.reset();
    EXPECT_EQ(sink_muted("speaker"), false);
    EXPECT_EQ(sink_muted("headset"), false);
}

// kill -9 while muted: no hook runs. The next start (restore_left_over_state, as
// the single instance) puts back what the state file says.
TEST_F(MuteGuardTest, AfterKillNineTheNextStartPutsTheOutputBack) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "muted before" : "not muted before");
        set_sink_muted(before);
        sotto::test::ChildProcess child({MUTE_CRASH_CHILD, "hold"}, {.env = child_env()});
        ASSERT_TRUE(child.wait_for_line("MUTED", 30s)) << child.err();
        child.signal(SIGKILL);
        ASSERT_TRUE(child.wait_exit(30s));
        EXPECT_EQ(sink_muted(), true) << "nothing could restore it";
        ASSERT_TRUE(std::filesystem::exists(runtime_.state_file()));

        LogCapture log;
        sotto::mute::restore_left_over_state();
        EXPECT_EQ(sink_muted(), before);
        EXPECT_FALSE(std::filesystem::exists(runtime_.state_file()));
        EXPECT_TRUE(log.contains(std::string("INFO  sotto::mute] Restored the mute state of speaker left by an "
                                             "earlier run (") +
                                 (before ? "muted" : "not muted") + ")"))
            << log.text();
    }
}

// What a start finds in the state file, and what it makes of it.
TEST_F(MuteGuardTest, LeftOverStatesAtStart) {
    struct Case {
        const char* what;
        std::string content;  // empty: no file
        bool sink_after;      // the speaker's mute state afterwards (it starts muted)
        bool file_kept;
        std::string log;  // a record that must be there (empty: none at all)
    };
    const Case cases[] = {
        {"no file", "", true, false, ""},
        {"was not muted", "0\nspeaker\n", false, false, "INFO  sotto::mute] Restored the mute state of speaker"},
        {"an output that is gone", "0\nvanished\n", true, false,
         "WARN  sotto::mute] Failed to restore the mute state left by an earlier run: set mute state of output "
         "vanished: No such entity"},
        {"garbage", "yes please\n", true, false,
         "WARN  sotto::mute] Ignoring the mute state left by an earlier run: Failed to read mute state file"},
        {"no output name", "0\n\n", true, false, "WARN  sotto::mute] Ignoring the mute state left by an earlier run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_sink_muted(true);
        if (!c.content.empty()) std::ofstream(runtime_.state_file()) << c.content;
        LogCapture log;
        sotto::mute::restore_left_over_state();
        EXPECT_EQ(sink_muted(), c.sink_after);
        EXPECT_EQ(std::filesystem::exists(runtime_.state_file()), c.file_kept);
        if (c.log.empty()) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        }
    }
}

// The sound server was away at start, so the file is still there and the output
// still muted by us: the next dictation takes the earlier state from the file
// instead of recording "muted" as it.
TEST_F(MuteGuardTest, AGuardOverAFileLeftBehindRestoresWhatTheFileSays) {
    {
        sotto::test::TempDir nowhere;
        ScopedEnv away("PULSE_SERVER", "unix:" + (nowhere.path() / "none.sock").string());
        std::ofstream(runtime_.state_file()) << "0\nspeaker\n";
        sotto::mute::restore_left_over_state();
        ASSERT_TRUE(std::filesystem::exists(runtime_.state_file())) << "kept for a later try";
    }
    set_sink_muted(true);  // as the killed run left it
    auto guard = MuteGuard::create();
    ASSERT_TRUE(guard);
    EXPECT_EQ(PREV_STATE.load(), 0);
    guard.reset();
    EXPECT_EQ(sink_muted(), false);
    EXPECT_FALSE(std::filesystem::exists(runtime_.state_file()));
}

TEST(MuteGuardWithoutServer, UnreachableServerSkipsMuting) {
    sotto::test::TempDir dir;
    ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nothing.sock").string());
    LogCapture log;
    EXPECT_FALSE(MuteGuard::create());
    EXPECT_TRUE(
        log.contains(std::string("WARN  sotto::mute] ") + kSkipRead + "connect to PulseAudio to read mute state"))
        << log.text();
    EXPECT_FALSE(GUARD_ACTIVE.load());
    EXPECT_EQ(PREV_STATE.load(), 2);
}

// A server that accepts the connection and never answers: creation gives up
// (bounded) and muting is skipped.
TEST(MuteGuardWithoutServer, SilentServerSkipsMuting) {
    sotto::test::SilentPulseServer server;
    ASSERT_TRUE(server.ok());
    LogCapture log;
    EXPECT_FALSE(MuteGuard::create());
    server.close();
    EXPECT_TRUE(log.contains(std::string("WARN  sotto::mute] ") + kSkipRead)) << log.text();
    EXPECT_FALSE(GUARD_ACTIVE.load());
}

}  // namespace

// The mute guard against a real, private PulseAudio server.
#include "mute/mute_guard.hpp"

#include <unistd.h>

#include <fstream>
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

class MuteGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.failure().empty()) << server_.failure();
        env_.emplace("PULSE_SERVER", server_.address());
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

    PulseServer server_;
    std::optional<ScopedEnv> env_;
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
        log.contains("ERROR sotto::mute] Failed to restore mute state: set mute state of the default output") ||
        log.contains("ERROR sotto::mute] Failed to restore mute state: connect to PulseAudio to set mute state"))
        << log.text();
    EXPECT_FALSE(GUARD_ACTIVE.load());
    EXPECT_EQ(PREV_STATE.load(), 2);
}

// A program that crashes while a guard is alive leaves the output as it was.
TEST_F(MuteGuardTest, CrashWhileGuardIsAliveRestoresTheOutput) {
    for (const char* how : {"segv", "abort", "terminate"}) {
        SCOPED_TRACE(how);
        set_sink_muted(false);
        auto r = sotto::test::run_process({MUTE_CRASH_CHILD, how}, 30s, {.env = {{"PULSE_SERVER", server_.address()}}});
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.out, "MUTED\n") << r.err;  // the guard was alive when it died
        EXPECT_NE(r.exit_code, 0) << r.err;    // and it died (-1: by a signal)
        EXPECT_NE(r.exit_code, 2) << r.err;
        EXPECT_TRUE(wait_until([&] { return sink_muted() == false; }, 10s)) << r.err;
    }
}

TEST_F(MuteGuardTest, CrashWithOutputAlreadyMutedLeavesItMuted) {
    set_sink_muted(true);
    auto r = sotto::test::run_process({MUTE_CRASH_CHILD, "abort"}, 30s, {.env = {{"PULSE_SERVER", server_.address()}}});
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
    EXPECT_TRUE(log.contains("WARN  sotto::mute] Failed to mute system audio: set mute state of the default output"))
        << log.text();
    EXPECT_EQ(sink_muted(), false) << log.text();
    EXPECT_FALSE(GUARD_ACTIVE.load());
    EXPECT_EQ(PREV_STATE.load(), 2);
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

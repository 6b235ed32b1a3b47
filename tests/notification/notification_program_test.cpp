// The sotto program with a notification service that takes every call and never
// answers: each delivered dictation reaches the service and the next dictation
// runs all the same.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
#include "config/config.hpp"
#include "peers/process.hpp"
#include "support/private_bus.hpp"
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
using sotto::test::TempDir;
using sotto::test::wait_until;
using sotto::test::XDisplay;

const std::string kProgram = std::string(SOTTO_BINARY_DIR) + "/sotto";

// Advances by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa". No match gives 0.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

TEST(NotificationProgram, ASilentNotificationServiceDoesNotDelayTheNextDictation) {
    XDisplay x;
    ASSERT_TRUE(x.ok()) << x.failure();
    PulseServer server;
    ASSERT_TRUE(server.failure().empty()) << server.failure();
    ASSERT_TRUE(server.add_microphone("micfeed", "Microphone", 16000, 1, "s16le"));
    SelfhostPeer peer("normal");
    ASSERT_TRUE(peer.running()) << peer.start_error();
    // Set before the program is started further down, since its command line carries no audio
    // server address.
    ScopedEnv pulse("PULSE_SERVER", server.address());

    TempDir dir;
    // Up before the service and the program, neither of which is given a bus address as an
    // argument.
    sotto::test::PrivateBus bus({.export_address = true});
    ASSERT_TRUE(bus.ok()) << bus.failure() << "\n" << bus.logs();
    const auto record = dir.path() / "notify.jsonl";
    const auto service_log = dir.path() / "service.log";
    BackgroundProcess service(
        {"/usr/bin/python3", std::string(SOTTO_SOURCE_DIR) + "/tests/notification/notification_service.py", "--record",
         record.string(), "--silent"},
        service_log.string());
    // Waiting for READY keeps the first dictation from being delivered before the service can take
    // its notification.
    ASSERT_TRUE(wait_until([&] { return read_text(service_log).find("READY") != std::string::npos; }, 20s))
        << read_text(service_log);

    IsolatedConfigHome home;
    sotto::Config config;
    config.api.selfhost_url = peer.url();
    config.feedback.show_overlay = false;
    config.feedback.play_sound = false;
    // Saved before the launch, so that the program starts with the peer's address and with overlay
    // and sound off.
    ASSERT_TRUE(config.save());
    const auto log_path = home.sotto_dir() / "sotto.log";
    // Reads the whole log afresh on each call, so counts taken from it are running totals over
    // both dictations.
    auto log = [&] { return read_text(log_path); };
    BackgroundProcess program({kProgram}, (home.root() / "program.err").string());
    ASSERT_TRUE(wait_until([&] { return log().find("Keyboard hook installed") != std::string::npos; }, 30s)) << log();

    // The second round is the real check: it runs while the first notification is still
    // unanswered.
    for (std::size_t n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(x.run({"xdotool", "keydown", "Control_L", "Super_L"}));
        // Totals are compared with n: round 2 needs exactly two such lines, so a line logged twice
        // in one round fails too.
        ASSERT_TRUE(wait_until([&] { return count(log(), "INFO  sotto] Recording started") == n; }, 15s)) << log();
        // Held until audio reaches the recogniser, so there is something to deliver.
        const std::size_t audio_before = n == 1 ? 0 : peer.audio_sizes().size();
        // In round 2 the baseline leaves out what the first dictation sent: with 3 entries already
        // there, a fourth has to arrive.
        ASSERT_TRUE(wait_until([&] { return peer.audio_sizes().size() > audio_before; }, 15s)) << log();
        ASSERT_TRUE(x.run({"xdotool", "keyup", "Control_L", "Super_L"}));
        ASSERT_TRUE(wait_until([&] { return count(log(), "INFO  sotto] Final ASR result: ") == n; }, 15s))
            << log() << read_text(peer.record_file()) << read_text(home.root() / "program.err");
        // The notification reached the service, which never answers it.
        EXPECT_TRUE(wait_until([&] { return count(read_text(record), "\"summary\": \"Sotto 语音识别\"") == n; }, 15s))
            << read_text(record) << "\n"
            << log();
    }
    // Stopped while the display, audio server, peer and bus it uses are still up.
    program.stop();
}

}  // namespace

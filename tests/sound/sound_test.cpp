// The start and stop sounds against a real, private PulseAudio server, and against
// one that accepts connections but never answers.
#include "sound/system_sounds.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
#include "common/log.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using sotto::sound::SystemSounds;
using sotto::test::LogCapture;
using sotto::test::PulseServer;
using sotto::test::ScopedEnv;
using sotto::test::wait_until;

// Each sound ends up in the server's sample cache, under the theme sound's name,
// and is played from there.
TEST(Sounds, PlayThroughTheSoundServer) {
    PulseServer server;
    ASSERT_TRUE(server.failure().empty()) << server.failure();
    ScopedEnv env("PULSE_SERVER", server.address());
    LogCapture log;
    sotto::get_logger("sotto::sound")->set_level(spdlog::level::debug);

    SystemSounds sounds;
    sounds.play_start_sound();
    sounds.play_stop_sound();
    EXPECT_TRUE(log.contains("DEBUG sotto::sound] Playing start sound")) << log.text();
    EXPECT_TRUE(log.contains("DEBUG sotto::sound] Playing stop sound")) << log.text();
    ASSERT_TRUE(wait_until([&] { return sounds.pending() == 0; }, 20s));
    std::string samples;
    EXPECT_TRUE(wait_until(
        [&] {
            samples = server.pactl({"list", "samples", "short"}).out;
            return samples.find("device-added") != std::string::npos &&
                   samples.find("device-removed") != std::string::npos;
        },
        10s))
        << samples << "\n"
        << log.text();
    EXPECT_FALSE(log.contains("not played")) << log.text();
    sotto::get_logger("sotto::sound")->set_level(spdlog::level::info);
}

// A server that accepts the connection but never answers holds the sound worker,
// not the caller: the calls return while the worker's request is still open on
// the silent server, and more sounds asked for meanwhile are dropped, not piled up.
TEST(Sounds, SilentServerDoesNotHoldTheCaller) {
    sotto::test::SilentPulseServer server;
    ASSERT_TRUE(server.ok());

    SystemSounds sounds;
    sounds.play_start_sound();
    // Returned; the request is still open: it waits on the silent server.
    EXPECT_GE(sounds.pending(), 1u);
    pollfd p{server.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the sound worker never connected";
    const int conn = ::accept(server.fd(), nullptr, nullptr);
    ASSERT_GE(conn, 0);
    for (int i = 0; i < 10; ++i) {
        sounds.play_stop_sound();
        sounds.play_start_sound();
    }
    EXPECT_GE(sounds.pending(), 1u);
    EXPECT_LE(sounds.pending(), 3u);

    // The server goes away: the worker gives up and catches up with the queue.
    ::close(conn);
    server.close();
    EXPECT_TRUE(wait_until([&] { return sounds.pending() == 0; }, 20s));
}

}  // namespace

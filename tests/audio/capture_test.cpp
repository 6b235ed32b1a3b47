// Capture against a real, private PulseAudio server.
#include "audio/capture.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <list>
#include <thread>

#include <gtest/gtest.h>

#include "pulse_server.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using sotto::AudioChunk;
using sotto::ChunkReceiver;
using sotto::make_chunk_channel;
using sotto::audio::get_volume_level;
using sotto::audio::start_capture;
using sotto::test::LogCapture;
using sotto::test::PulseServer;
using sotto::test::ScopedEnv;
using sotto::test::wait_until;

constexpr const char* SPEECH = "Hello, this is a test of the microphone. One two three four five.";

double rms_of(const AudioChunk& c) {
    if (c.size() < 2) return 0.0;
    double sum = 0.0;
    const std::size_t n = c.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(c[2 * i] | (c[2 * i + 1] << 8)));
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(n));
}

// Drains `rx` on a helper thread; true once the channel reports that every sender
// is gone, false if it has not within `timeout` (the thread is then left behind,
// owning the receiver, so the test still ends).
bool closes_within(ChunkReceiver rx, std::chrono::milliseconds timeout) {
    std::promise<void> closed;
    auto fut = closed.get_future();
    std::thread([rx = std::move(rx), closed = std::move(closed)]() mutable {
        while (rx.recv().has_value()) {}
        closed.set_value();
    }).detach();
    return fut.wait_for(timeout) == std::future_status::ready;
}

// Drops the capture handle held in `h` (stream and flag reference).
void drop(sotto::Result<sotto::audio::CaptureHandle>& h) { auto gone = std::move(*h); }

struct Observed {
    std::vector<std::size_t> sizes;
    std::size_t total_bytes = 0;
    double max_rms = 0.0;
    int max_level = 0;
};

// Collects chunks until `enough` holds for what was observed or `timeout` passes.
template <typename Pred>
Observed collect(ChunkReceiver& rx, std::chrono::milliseconds timeout, Pred enough) {
    Observed o;
    wait_until(
        [&] {
            while (auto c = rx.try_recv()) {
                o.sizes.push_back(c->size());
                o.total_bytes += c->size();
                o.max_rms = std::max(o.max_rms, rms_of(*c));
                o.max_level = std::max(o.max_level, static_cast<int>(get_volume_level()));
            }
            return enough(o);
        },
        timeout);
    return o;
}

class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.failure().empty()) << server_.failure();
        env_.emplace_back("PULSE_SERVER", server_.address());
        env_.emplace_back("XDG_RUNTIME_DIR", (server_.dir() / "xdg").string());
        env_.emplace_back("HOME", (server_.dir() / "home").string());
    }

    PulseServer server_;
    std::list<ScopedEnv> env_;
};

// The microphone is a 16 kHz mono null sink, so the default path is 16-bit mono
// at the target rate with nothing left to convert on our side.
TEST_F(PulseCapture, SpeechArrivesAsSmallChunksAndDroppingTheHandleClosesTheChannel) {
    ASSERT_TRUE(server_.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le")) << server_.log();
    const auto wav = server_.make_speech(SPEECH);
    ASSERT_TRUE(wav);

    LogCapture logs;
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
    EXPECT_TRUE(logs.contains("Using input device: Monitor of Sotto_test_microphone")) << logs.text();
    EXPECT_TRUE(logs.contains("Audio config: 16000Hz, 1 ch, I16")) << logs.text();
    EXPECT_FALSE(logs.contains("Exact config not found"));

    ASSERT_TRUE(server_.play(*wav, "micfeed"));
    // Speech, and at least a second of audio to see that no burst comes later.
    const auto o = collect(
        rx, 15s, [](const Observed& o) { return o.max_rms > 1000.0 && o.max_level > 0 && o.total_bytes >= 32000; });
    EXPECT_GE(o.total_bytes, 32000u);
    EXPECT_GT(o.max_rms, 1000.0) << "speech did not arrive";
    EXPECT_GT(o.max_level, 0);
    ASSERT_GT(o.sizes.size(), 5u);
    for (std::size_t i = 0; i < o.sizes.size(); ++i) {
        EXPECT_EQ(o.sizes[i] % 2, 0u) << "chunk " << i;
        EXPECT_GT(o.sizes[i], 0u) << "chunk " << i;
        // Once data flows, no chunk holds more than about 100 ms (3200 bytes).
        if (i >= 2) {
            EXPECT_LE(o.sizes[i], 3200u) << "chunk " << i;
        }
    }
    EXPECT_FALSE(handle->stream_error->load());

    const std::string ours = "application.name = \"Sotto\"";
    EXPECT_NE(server_.pactl({"list", "clients"}).out.find(ours), std::string::npos);
    drop(handle);
    EXPECT_TRUE(closes_within(std::move(rx), 5s)) << "the capture callback's sender outlived the handle";
    // Stopped and disconnected: no client of ours is left on the server.
    EXPECT_TRUE(wait_until([&] { return server_.pactl({"list", "clients"}).out.find(ours) == std::string::npos; }, 2s));
}

TEST_F(PulseCapture, RemovingTheMicrophoneSetsTheStreamErrorFlag) {
    const auto module = server_.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le");
    ASSERT_TRUE(module) << server_.log();

    LogCapture logs;
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
    const auto flag = handle->stream_error;
    collect(rx, 5s, [](const Observed& o) { return !o.sizes.empty(); });
    EXPECT_FALSE(flag->load());

    ASSERT_EQ(server_.pactl({"unload-module", std::to_string(*module)}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return flag->load(); }, 1s)) << "no stream error after the source went away";
    EXPECT_TRUE(logs.wait_for("Audio stream error: Entity killed", 1s)) << logs.text();

    // Capture is not stopped by the failure itself; dropping the handle ends it.
    drop(handle);
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(closes_within(std::move(rx), 5s));
}

TEST_F(PulseCapture, ServerGoingAwaySetsTheStreamErrorFlag) {
    ASSERT_TRUE(server_.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le")) << server_.log();
    LogCapture logs;
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
    const auto flag = handle->stream_error;
    collect(rx, 5s, [](const Observed& o) { return !o.sizes.empty(); });

    server_.kill_server();
    EXPECT_TRUE(wait_until([&] { return flag->load(); }, 2s)) << "no stream error after the server died";
    EXPECT_TRUE(logs.wait_for("Audio stream error: ", 1s)) << logs.text();
    drop(handle);  // must not hang on the dead connection
    EXPECT_TRUE(closes_within(std::move(rx), 5s));
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Audio stream error: ") != std::string::npos; }),
              1)
        << logs.text();
}

// With a target rate the server cannot take, capture falls back to the source's
// own configuration: here 48 kHz stereo float, converted, downmixed and resampled
// on our side.
TEST_F(PulseCapture, FallbackToTheNativeFloatStereoConfiguration) {
    ASSERT_TRUE(server_.add_microphone("micfloat", "Float_microphone", 48000, 2, "float32le")) << server_.log();
    const auto wav = server_.make_speech(SPEECH);
    ASSERT_TRUE(wav);

    LogCapture logs;
    auto [tx, rx] = make_chunk_channel();
    const std::uint32_t target = 400000;  // above what the protocol allows
    auto handle = start_capture(target, std::move(tx));
    ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
    EXPECT_TRUE(logs.contains("Exact config not found, using default input config with resampling")) << logs.text();
    EXPECT_TRUE(logs.contains("Audio config: 48000Hz, 2 ch, F32")) << logs.text();

    ASSERT_TRUE(server_.play(*wav, "micfloat"));
    const auto o = collect(rx, 15s, [](const Observed& o) { return o.max_rms > 1000.0; });
    EXPECT_GT(o.max_rms, 1000.0) << "speech did not arrive";
    for (std::size_t i = 0; i < o.sizes.size(); ++i) EXPECT_EQ(o.sizes[i] % 2, 0u) << "chunk " << i;
    drop(handle);
    EXPECT_TRUE(closes_within(std::move(rx), 5s));
}

TEST_F(PulseCapture, UnsupportedNativeFormatFailsWithoutLeavingAnythingRunning) {
    ASSERT_TRUE(server_.add_microphone("mic24", "Mic_24", 48000, 1, "s24le")) << server_.log();
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(400000, std::move(tx));
    ASSERT_FALSE(handle);
    EXPECT_EQ(fmt::format("{:#}", handle.error()), "Unsupported sample format: I24");
    EXPECT_TRUE(closes_within(std::move(rx), 2s)) << "the chunk sender was kept after a failed start";
    // Nothing of ours is left connected to the server.
    const auto clients = server_.pactl({"list", "clients"});
    EXPECT_EQ(clients.exit_code, 0);
    EXPECT_EQ(clients.out.find("application.name = \"Sotto\""), std::string::npos) << clients.out;
}

TEST_F(PulseCapture, NoSourceAtAll) {
    // Without any sink there is no monitor, so the server has no default source.
    ASSERT_EQ(server_.pactl({"unload-module", "module-null-sink"}).exit_code, 0);
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_FALSE(handle);
    EXPECT_EQ(fmt::format("{:#}", handle.error()), "No default audio input device available: No such entity");
    EXPECT_TRUE(closes_within(std::move(rx), 2s));
}

// ---- no usable server ---------------------------------------------------------------

TEST(PulseCaptureWithoutServer, MissingSocketFailsWithTheDeviceMessage) {
    sotto::test::TempDir dir;
    ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "missing.sock").string());
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), "No default audio input device available");
    ASSERT_GE(handle.error().chain().size(), 2u);
    EXPECT_FALSE(handle.error().chain()[1].empty());
    EXPECT_TRUE(closes_within(std::move(rx), 2s)) << "the chunk sender was kept after a failed start";
}

// A server that accepts the connection but never answers must not hang the caller.
TEST(PulseCaptureWithoutServer, SilentServerTimesOut) {
    sotto::test::TempDir dir;
    const auto path = dir.path() / "silent.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    ScopedEnv server("PULSE_SERVER", "unix:" + path.string());

    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ::close(fd);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), "No default audio input device available");
    EXPECT_TRUE(closes_within(std::move(rx), 2s));
}

}  // namespace

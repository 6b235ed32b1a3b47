// Capture against a real, private PulseAudio server.
#include "audio/capture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <list>
#include <thread>

#include <gtest/gtest.h>

#include "support/pulse_server.hpp"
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

constexpr const char* kSpeech = "Hello, this is a test of the microphone. One two three four five.";
constexpr const char* kOurs = "application.name = \"Sotto\"";
// Generous bound for events on a loaded machine; waits return as soon as the event happens.
constexpr auto kBound = 10s;
// A start time-out short enough for tests that wait for it to pass.
constexpr sotto::audio::CaptureOptions kQuick{.start_timeout = 300ms};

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

// The indices of the entries of `pactl list <kind>` ("Client #3", "Source Output #7")
// that belong to this program.
std::vector<std::string> ours(PulseServer& server, const std::string& kind) {
    const std::string out = server.pactl({"list", kind}).out;
    std::vector<std::string> ids;
    std::size_t pos = 0;
    while ((pos = out.find('#', pos)) != std::string::npos) {
        const std::size_t end = out.find('\n', pos);
        const std::size_t next = out.find("\n\n", pos);
        const std::string block = out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (block.find(kOurs) != std::string::npos) ids.push_back(out.substr(pos + 1, end - pos - 1));
        if (next == std::string::npos) break;
        pos = next;
    }
    return ids;
}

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
    const auto wav = server_.make_speech(kSpeech);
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

    EXPECT_EQ(ours(server_, "source-outputs").size(), 1u);
    drop(handle);
    EXPECT_TRUE(closes_within(std::move(rx), kBound)) << "the capture callback's sender outlived the handle";
    // Stopped: the microphone is closed (no record stream of ours is left).
    EXPECT_TRUE(wait_until([&] { return ours(server_, "source-outputs").empty(); }, kBound));
}

// The connection to the server is kept between recordings, so that a press does not
// wait for it; the microphone itself is closed while idle.
TEST_F(PulseCapture, ConnectionIsKeptBetweenRecordingsWithTheMicrophoneClosed) {
    ASSERT_TRUE(server_.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le")) << server_.log();
    std::vector<std::string> clients;
    for (int recording = 0; recording < 3; ++recording) {
        auto [tx, rx] = make_chunk_channel();
        auto handle = start_capture(16000, std::move(tx));
        ASSERT_TRUE(handle) << "recording " << recording << ": " << fmt::format("{:#}", handle.error());
        const auto o = collect(rx, kBound, [](const Observed& o) { return !o.sizes.empty(); });
        EXPECT_FALSE(o.sizes.empty()) << "recording " << recording << " delivered no audio";
        EXPECT_EQ(ours(server_, "source-outputs").size(), 1u);
        drop(handle);
        EXPECT_TRUE(closes_within(std::move(rx), kBound));
        EXPECT_TRUE(wait_until([&] { return ours(server_, "source-outputs").empty(); }, kBound))
            << "the microphone stayed open after recording " << recording;
        const auto now = ours(server_, "clients");
        EXPECT_EQ(now.size(), 1u);
        if (recording > 0) {
            EXPECT_EQ(now, clients) << "a new connection for recording " << recording;
        }
        clients = now;
    }
}

// A connection that died while idle (the server restarted, here at another
// address) is replaced by the next start without any error shown to the user.
TEST_F(PulseCapture, NextRecordingReconnectsAfterTheServerWentAwayWhileIdle) {
    ASSERT_TRUE(server_.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le")) << server_.log();
    {
        auto [tx, rx] = make_chunk_channel();
        auto handle = start_capture(16000, std::move(tx));
        ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
        collect(rx, kBound, [](const Observed& o) { return !o.sizes.empty(); });
        drop(handle);
    }
    server_.kill_server();

    PulseServer restarted;
    ASSERT_TRUE(restarted.failure().empty()) << restarted.failure();
    ASSERT_TRUE(restarted.add_microphone("micfeed", "Restarted_microphone", 16000, 1, "s16le")) << restarted.log();
    ScopedEnv address("PULSE_SERVER", restarted.address());
    LogCapture logs;
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
    EXPECT_TRUE(logs.contains("Using input device: Monitor of Restarted_microphone")) << logs.text();
    const auto o = collect(rx, kBound, [](const Observed& o) { return !o.sizes.empty(); });
    EXPECT_FALSE(o.sizes.empty());
    EXPECT_FALSE(handle->stream_error->load());
    EXPECT_FALSE(logs.contains("Audio stream error")) << logs.text();
    drop(handle);
    EXPECT_TRUE(closes_within(std::move(rx), kBound));
}

TEST_F(PulseCapture, RemovingTheMicrophoneSetsTheStreamErrorFlag) {
    const auto module = server_.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le");
    ASSERT_TRUE(module) << server_.log();

    LogCapture logs;
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
    const auto flag = handle->stream_error;
    collect(rx, kBound, [](const Observed& o) { return !o.sizes.empty(); });
    EXPECT_FALSE(flag->load());

    ASSERT_EQ(server_.pactl({"unload-module", std::to_string(*module)}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return flag->load(); }, kBound)) << "no stream error after the source went away";
    EXPECT_TRUE(logs.wait_for("Audio stream error: Entity killed", kBound)) << logs.text();

    // Capture is not stopped by the failure itself; dropping the handle ends it.
    drop(handle);
    EXPECT_TRUE(flag->load());
    EXPECT_TRUE(closes_within(std::move(rx), kBound));
}

TEST_F(PulseCapture, ServerGoingAwaySetsTheStreamErrorFlag) {
    ASSERT_TRUE(server_.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le")) << server_.log();
    LogCapture logs;
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
    const auto flag = handle->stream_error;
    collect(rx, kBound, [](const Observed& o) { return !o.sizes.empty(); });

    server_.kill_server();
    EXPECT_TRUE(wait_until([&] { return flag->load(); }, kBound)) << "no stream error after the server died";
    EXPECT_TRUE(logs.wait_for("Audio stream error: ", kBound)) << logs.text();
    drop(handle);  // must not hang on the dead connection
    EXPECT_TRUE(closes_within(std::move(rx), kBound));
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
    const auto wav = server_.make_speech(kSpeech);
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
    EXPECT_TRUE(closes_within(std::move(rx), kBound));
}

TEST_F(PulseCapture, UnsupportedNativeFormatFailsWithoutLeavingAnythingRunning) {
    ASSERT_TRUE(server_.add_microphone("mic24", "Mic_24", 48000, 1, "s24le")) << server_.log();
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(400000, std::move(tx));
    ASSERT_FALSE(handle);
    EXPECT_EQ(fmt::format("{:#}", handle.error()), "Unsupported sample format: I24");
    EXPECT_TRUE(closes_within(std::move(rx), kBound)) << "the chunk sender was kept after a failed start";
    // No record stream of ours is left open on the server.
    EXPECT_TRUE(ours(server_, "source-outputs").empty());
}

TEST_F(PulseCapture, NoSourceAtAll) {
    // Without any sink there is no monitor, so the server has no default source.
    ASSERT_EQ(server_.pactl({"unload-module", "module-null-sink"}).exit_code, 0);
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_FALSE(handle);
    EXPECT_EQ(fmt::format("{:#}", handle.error()), "No default audio input device available: No such entity");
    EXPECT_TRUE(closes_within(std::move(rx), kBound));
}

// A connection that never came up is not kept: once the server answers, the
// next start uses it instead of waiting on the stale connection.
TEST_F(PulseCapture, ConnectionThatNeverCameUpIsNotKept) {
    ASSERT_TRUE(server_.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le")) << server_.log();
    sotto::test::SilentPulseServer silent(false);
    ASSERT_TRUE(silent.ok());
    {
        ScopedEnv address("PULSE_SERVER", silent.address());
        auto [tx, rx] = make_chunk_channel();
        auto failed = start_capture(16000, std::move(tx), kQuick);
        ASSERT_FALSE(failed);
        EXPECT_EQ(fmt::format("{:#}", failed.error()), "No default audio input device available: Timeout");
    }
    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx));
    ASSERT_TRUE(handle) << fmt::format("{:#}", handle.error());
    const auto o = collect(rx, kBound, [](const Observed& o) { return !o.sizes.empty(); });
    EXPECT_FALSE(o.sizes.empty());
    drop(handle);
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
    EXPECT_TRUE(closes_within(std::move(rx), kBound)) << "the chunk sender was kept after a failed start";
}

// A server that accepts the connection but never answers must not hang the caller:
// the start fails at its time-out (5 s unless the caller asks for another).
TEST(PulseCaptureWithoutServer, SilentServerTimesOut) {
    EXPECT_EQ(sotto::audio::CaptureOptions{}.start_timeout, 5s);

    sotto::test::SilentPulseServer server;
    ASSERT_TRUE(server.ok());

    auto [tx, rx] = make_chunk_channel();
    auto handle = start_capture(16000, std::move(tx), kQuick);
    ASSERT_FALSE(handle);
    EXPECT_EQ(fmt::format("{:#}", handle.error()), "No default audio input device available: Timeout");
    EXPECT_TRUE(closes_within(std::move(rx), kBound));
}

}  // namespace

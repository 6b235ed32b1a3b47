#include <benchmark/benchmark.h>

#include <string>

#include "asr/protocol.hpp"

// Framing one 20 ms chunk (640 bytes at 16 kHz), the per-chunk cost of a session.
static void BM_VolcanoBuildAudioMessage(benchmark::State& state) {
    const sotto::asr::Bytes chunk(640, 0x11);
    for (auto _ : state) {
        auto frame = sotto::asr::build_audio_message(chunk, false);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_VolcanoBuildAudioMessage);

// The full client request: JSON plus gzip, once per session.
static void BM_VolcanoBuildFullClientRequest(benchmark::State& state) {
    for (auto _ : state) {
        auto frame = sotto::asr::build_full_client_request("zh-CN");
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_VolcanoBuildFullClientRequest);

// Decoding one gzip-compressed partial result with a sequence number.
static void BM_VolcanoParseServerResponse(benchmark::State& state) {
    std::string json = R"({"result":{"text":")";
    for (int i = 0; i < 40; ++i) json += "你好世界";
    json += R"(","utterances":[{"definite":false,"start_time":0,"end_time":1200}]},"audio_info":{"duration":1200}})";
    auto gz = sotto::asr::gzip_compress({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
    sotto::asr::Bytes frame{0x11, 0x91, 0x11, 0x00, 0x00, 0x00, 0x00, 0x07};
    const auto n = static_cast<std::uint32_t>(gz->size());
    frame.insert(frame.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    frame.insert(frame.end(), gz->begin(), gz->end());
    for (auto _ : state) {
        auto r = sotto::asr::parse_server_response(frame);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_VolcanoParseServerResponse);

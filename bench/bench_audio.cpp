#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/pipeline.hpp"

namespace {

using namespace sotto::audio;

// 10 ms of a 440 Hz tone at `rate`, interleaved over `channels`.
template <typename T>
std::vector<T> tone(std::uint32_t rate, int channels, double scale) {
    std::vector<T> out;
    const std::uint32_t frames = rate / 100;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double v = std::sin(2.0 * std::numbers::pi * 440.0 * i / rate) * scale;
        for (int c = 0; c < channels; ++c) out.push_back(static_cast<T>(v));
    }
    return out;
}

}  // namespace

// The capture callback's work for one 10 ms buffer of a 48 kHz stereo float
// device: float to 16-bit, downmix, resample to 16 kHz, level, bytes.
static void BM_AudioPipelineFloatStereo48kTo16k(benchmark::State& state) {
    const auto buf = tone<float>(48000, 2, 0.5);
    const auto params = ConversionParams::for_stream(2, 48000, 16000);
    for (auto _ : state) {
        auto chunk = convert_buffer_f32(params, buf);
        benchmark::DoNotOptimize(chunk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioPipelineFloatStereo48kTo16k);

// The pass-through case: the device already delivers 16 kHz mono 16-bit.
static void BM_AudioPipelinePassThrough16kMono(benchmark::State& state) {
    const auto buf = tone<std::int16_t>(16000, 1, 16000.0);
    const auto params = ConversionParams::for_stream(1, 16000, 16000);
    for (auto _ : state) {
        auto chunk = convert_buffer_i16(params, buf);
        benchmark::DoNotOptimize(chunk);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioPipelinePassThrough16kMono);

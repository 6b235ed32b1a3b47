// The bundled server's recogniser on recorded speech (goforward.raw, 2.79 s): how much
// faster than real time it decodes, and how long the end of an utterance takes.
// The end-to-end numbers over WebSocket come from bench/server_latency.sh.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "server/pocketsphinx_recognizer.hpp"

namespace {

const char* const kGoforward = "/usr/share/pocketsphinx/test/data/goforward.raw";

std::vector<std::int16_t> load_goforward() {
    std::ifstream in(kGoforward, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::unique_ptr<sotto::server::Recognizer>& recognizer() {
    static auto r = sotto::server::make_pocketsphinx_recognizer(sotto::server::default_model_dir());
    static std::unique_ptr<sotto::server::Recognizer> held = r.ok() ? std::move(*r) : nullptr;
    return held;
}

// The recogniser, or none (the benchmark reported as skipped) when the model or the
// recording is missing.
sotto::server::Recognizer* recognizer_or_skip(benchmark::State& state) {
    if (!std::filesystem::exists(kGoforward) || !recognizer()) {
        state.SkipWithError("pocketsphinx-testdata or the model is missing");
        return nullptr;
    }
    return recognizer().get();
}

// 20 ms pieces as the app sends them, the hypothesis looked at every 200 ms as the
// server does.
void feed_all(sotto::server::Recognizer& r, const std::vector<std::int16_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); i += 320) {
        const auto n = std::min<std::size_t>(320, samples.size() - i);
        (void)r.feed(std::span(samples).subspan(i, n));
        if ((i / 320) % 10 == 9) benchmark::DoNotOptimize(r.partial());
    }
}

void BM_ServerRecognizerGoForward(benchmark::State& state) {
    auto* loaded = recognizer_or_skip(state);
    if (!loaded) return;
    auto& r = *loaded;
    const auto samples = load_goforward();
    for (auto _ : state) {
        (void)r.start("en-US");
        feed_all(r, samples);
        auto text = r.finish();
        if (!text.ok() || *text != "go forward ten meters") state.SkipWithError("wrong result");
    }
    const double audio_seconds = static_cast<double>(samples.size()) / sotto::server::kSampleRate;
    // Audio seconds decoded per second of CPU time: the speed as a multiple of real time.
    state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ServerRecognizerGoForward)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// finish() alone after the whole utterance was fed: the recogniser's share of the
// delay between the end message and the final result.
void BM_ServerRecognizerFinish(benchmark::State& state) {
    auto* loaded = recognizer_or_skip(state);
    if (!loaded) return;
    auto& r = *loaded;
    const auto samples = load_goforward();
    for (auto _ : state) {
        state.PauseTiming();
        (void)r.start("en-US");
        feed_all(r, samples);
        state.ResumeTiming();
        benchmark::DoNotOptimize(r.finish());
    }
}
BENCHMARK(BM_ServerRecognizerFinish)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

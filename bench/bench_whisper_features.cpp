#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "whisper/features.hpp"
#include "whisper/vad.hpp"

namespace {

// 30 s of recorded speech ("go forward ten meters" over and over): the features of
// one full window, what the recogniser computes before every encoder pass.
std::vector<float> thirty_seconds_of_speech() {
    std::ifstream in("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    std::vector<float> one;
    sotto::whisper::pcm16_to_float(pcm, one);
    std::vector<float> out;
    while (!one.empty() && out.size() < sotto::whisper::kWindowSamples) out.insert(out.end(), one.begin(), one.end());
    out.resize(sotto::whisper::kWindowSamples);
    return out;
}

}  // namespace

static void BM_WhisperMelWindow(benchmark::State& state) {
    const auto samples = thirty_seconds_of_speech();
    if (samples.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    const sotto::whisper::MelFrontEnd fe(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto mel = fe.window(samples);
        benchmark::DoNotOptimize(mel.data());
    }
}
BENCHMARK(BM_WhisperMelWindow)->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond);

// Making a front end: the filters and FFTW's planning, once per loaded model.
static void BM_WhisperMelFrontEndCreate(benchmark::State& state) {
    for (auto _ : state) {
        sotto::whisper::MelFrontEnd fe(80);
        benchmark::DoNotOptimize(&fe);
    }
}
BENCHMARK(BM_WhisperMelFrontEndCreate)->Unit(benchmark::kMillisecond);

// The voice gate over the same 30 s, what a session pays before each decoding.
static void BM_WhisperVoiceGate(benchmark::State& state) {
    const auto samples = thirty_seconds_of_speech();
    if (samples.empty()) {
        state.SkipWithError("pocketsphinx-testdata is not installed");
        return;
    }
    const sotto::whisper::VoiceGate gate;
    for (auto _ : state) {
        auto spans = gate.speech_spans(samples);
        benchmark::DoNotOptimize(spans.data());
    }
}
BENCHMARK(BM_WhisperVoiceGate)->Unit(benchmark::kMillisecond);

// The neural recogniser per model and precision: the encoder of one 30 s window,
// one decoding step, and the latency of the final text after the end of the audio
// of a 5 s and a ~16 s utterance streamed as the server streams it (partials
// included, untimed). Models come from the Hugging Face cache (fetched by name when
// missing); a model that cannot be had is skipped. Threads: SOTTO_BENCH_THREADS
// (default 2).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "hub/hub.hpp"
#include "tools/wav.hpp"
#include "whisper/engine.hpp"
#include "whisper/features.hpp"
#include "whisper/model_config.hpp"

namespace {

using namespace sotto;
using namespace sotto::whisper;

int bench_threads() {
    const char* t = std::getenv("SOTTO_BENCH_THREADS");
    return t != nullptr ? std::atoi(t) : 2;
}

std::shared_ptr<Engine> engine(const std::string& model, Precision precision) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, int>, std::shared_ptr<Engine>> engines;
    std::lock_guard lock(mutex);
    const auto key = std::pair{model, static_cast<int>(precision)};
    if (auto it = engines.find(key); it != engines.end()) return it->second;
    std::vector<hub::FileRequest> files;
    for (const auto& f : checkpoint_files()) files.push_back({f.name, f.required});
    auto dir = hub::snapshot_download("openai/whisper-" + model, files, hub::HubOptions::from_environment());
    if (!dir) return engines[key] = nullptr;
    EngineOptions options;
    options.threads = bench_threads();
    options.precision = precision;
    auto e = Engine::load(*dir, options);
    return engines[key] = e ? *e : nullptr;
}

std::vector<std::int16_t> speech(const std::string& path) {
    auto wav = tools::read_wav_file(path);
    return wav ? wav->samples : std::vector<std::int16_t>{};
}

const char* kModels[] = {"tiny", "base", "small"};
const Precision kPrecisions[] = {Precision::F32, Precision::BF16, Precision::Int8};

// The engine a benchmark's arguments name (model, precision), labelled; nullptr
// (and the benchmark skipped) when it cannot run here.
std::shared_ptr<Engine> engine_for(benchmark::State& state) {
    const std::string model = kModels[state.range(0)];
    const Precision precision = kPrecisions[state.range(1)];
    state.SetLabel(model + " " + precision_name(precision));
    if (!precision_supported(precision)) {
        state.SkipWithError("precision not supported here");
        return nullptr;
    }
    auto e = engine(model, precision);
    if (!e) state.SkipWithError("model not available");
    return e;
}

void final_latency(benchmark::State& state, const std::string& file) {
    auto e = engine_for(state);
    if (!e) return;
    const auto pcm = speech(file);
    if (pcm.empty()) return state.SkipWithError("no speech file");
    auto t = e->new_transcriber();
    std::string text;
    for (auto _ : state) {
        state.PauseTiming();
        (void)t->start("en-US");
        constexpr std::size_t kChunk = kSampleRate / 5;
        for (std::size_t i = 0; i < pcm.size(); i += kChunk) {
            (void)t->feed(std::span(pcm).subspan(i, std::min(kChunk, pcm.size() - i)));
            benchmark::DoNotOptimize(t->partial());
        }
        state.ResumeTiming();
        auto r = t->finish();
        text = r ? *r : r.error().full();
    }
    state.counters["audio_s"] = static_cast<double>(pcm.size()) / kSampleRate;
}

void BM_WhisperFinal5s(benchmark::State& state) {
    final_latency(state, "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav");
}
void BM_WhisperFinal16s(benchmark::State& state) {
    final_latency(state, SOTTO_SOURCE_DIR "/tests/fixtures/speech/en_weather.wav");
}

// Whole utterance, no partials: the work of one 5 s window (encoder + decoding).
void BM_WhisperWindow5s(benchmark::State& state) {
    auto e = engine_for(state);
    if (!e) return;
    const auto pcm = speech("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0890.wav");
    auto t = e->new_transcriber();
    for (auto _ : state) {
        (void)t->start("en-US");
        (void)t->feed(pcm);
        benchmark::DoNotOptimize(t->finish());
    }
}

void models_and_precisions(benchmark::internal::Benchmark* b) {
    for (int m = 0; m < 3; ++m)
        for (int p = 0; p < 3; ++p) b->Args({m, p});
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

BENCHMARK(BM_WhisperWindow5s)->Apply(models_and_precisions);
BENCHMARK(BM_WhisperFinal5s)->Apply(models_and_precisions);
BENCHMARK(BM_WhisperFinal16s)->Apply(models_and_precisions);

}  // namespace

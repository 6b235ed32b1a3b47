// The model's matrix products and attention at the shapes Whisper runs, at each
// precision and with 1 and 2 compute threads. GFLOPS counts 2·rows·in·out (one
// multiply-add as two operations, for int8 too).

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "whisper/linear.hpp"

namespace {

using sotto::whisper::ComputeBudget;
using sotto::whisper::Linear;
using sotto::whisper::Precision;

// Filled with real values: untouched pages read as the kernel's zero page and
// make memory-bound products look several times faster.
std::vector<float> gaussian(std::size_t n, unsigned seed, float sigma) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// Arguments: precision, threads, rows, in, out.
void BM_Linear(benchmark::State& state) {
    const auto precision = static_cast<Precision>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int rows = static_cast<int>(state.range(2));
    const int in = static_cast<int>(state.range(3));
    const int out = static_cast<int>(state.range(4));
    if (!sotto::whisper::precision_supported(precision)) {
        state.SkipWithError("precision not native on this CPU");
        return;
    }
    const auto w = gaussian(static_cast<std::size_t>(in) * out, 1, 0.05f);
    const auto b = gaussian(static_cast<std::size_t>(out), 2, 1.0f);
    const auto x = gaussian(static_cast<std::size_t>(rows) * in, 3, 1.0f);
    std::vector<float> y = gaussian(static_cast<std::size_t>(rows) * out, 4, 1.0f);
    const auto linear = Linear::create(w, b, in, out, precision);
    ComputeBudget budget(threads);
    auto slot = budget.acquire();
    linear.forward(x.data(), rows, y.data());  // builds the product for this row count
    for (auto _ : state) {
        linear.forward(x.data(), rows, y.data());
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * rows * in * out, benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::kIs1000);
    state.SetLabel(sotto::whisper::precision_name(precision));
}

void linear_shapes(benchmark::internal::Benchmark* b) {
    const std::vector<std::vector<long>> shapes = {
        {1500, 384, 1536},   // tiny encoder MLP
        {1500, 512, 2048},   // base encoder MLP
        {1500, 1280, 5120},  // large encoder MLP
        {1500, 1280, 1280},  // large encoder attention projection
        {1, 384, 384},       // tiny decoder step
        {16, 512, 512},      // base decoder prompt
        {1, 1280, 5120},     // large decoder step MLP
        {1, 384, 51865},     // tiny vocabulary projection
        {4, 1280, 51865},    // large vocabulary projection, 4 hypotheses
    };
    for (long p : {0, 1, 2})
        for (long threads : {1, 2})
            for (const auto& s : shapes) b->Args({p, threads, s[0], s[1], s[2]});
    b->ArgNames({"prec", "threads", "rows", "in", "out"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK(BM_Linear)->Apply(linear_shapes);

// Arguments: threads, q_rows, kv_rows, heads, causal_past (-1: none). head_dim 64,
// q, k and v in one fused [rows][3·width] buffer as a projection writes them.
void BM_Attention(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int q_rows = static_cast<int>(state.range(1));
    const int kv_rows = static_cast<int>(state.range(2));
    const int heads = static_cast<int>(state.range(3));
    const int causal_past = static_cast<int>(state.range(4));
    constexpr int kHeadDim = 64;
    const std::size_t width = static_cast<std::size_t>(heads) * kHeadDim;
    const auto q = gaussian(q_rows * width, 1, 1.0f);
    const auto kv = gaussian(kv_rows * 2 * width, 2, 1.0f);
    auto out = gaussian(q_rows * width, 3, 1.0f);
    auto scratch = gaussian(static_cast<std::size_t>(heads) * q_rows * kv_rows, 4, 1.0f);
    ComputeBudget budget(threads);
    auto slot = budget.acquire();
    const auto run = [&] {
        sotto::whisper::attention(q.data(), width, kv.data(), kv.data() + width, 2 * width, q_rows, kv_rows, heads,
                                  kHeadDim, causal_past, out.data(), width, scratch.data());
    };
    run();
    for (auto _ : state) {
        run();
        benchmark::ClobberMemory();
    }
    state.counters["GFLOPS"] = benchmark::Counter(4.0 * heads * q_rows * kv_rows * kHeadDim,
                                                  benchmark::Counter::kIsIterationInvariantRate,
                                                  benchmark::Counter::kIs1000);
}

void attention_shapes(benchmark::internal::Benchmark* b) {
    const std::vector<std::vector<long>> shapes = {
        {1500, 1500, 6, -1},  // tiny encoder self-attention
        {1500, 1500, 20, -1}, // large encoder self-attention
        {1, 448, 6, 447},     // tiny decoder step, full cache
        {16, 100, 20, 84},    // large decoder prompt
        {1, 1500, 6, -1},     // tiny cross-attention, one step
        {16, 1500, 20, -1},   // large cross-attention, prompt
    };
    for (long threads : {1, 2})
        for (const auto& s : shapes) b->Args({threads, s[0], s[1], s[2], s[3]});
    b->ArgNames({"threads", "q", "kv", "heads", "past"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK(BM_Attention)->Apply(attention_shapes);

}  // namespace

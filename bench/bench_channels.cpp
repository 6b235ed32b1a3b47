#include <benchmark/benchmark.h>

#include "session/channels.hpp"

// Cost of one non-blocking offer plus one receive on the chunk channel (the
// capture callback's hand-off).
static void BM_ChunkChannelOfferReceive(benchmark::State& state) {
    auto [tx, rx] = sotto::make_chunk_channel();
    const sotto::AudioChunk chunk(640, 0x11);
    for (auto _ : state) {
        tx.try_send(chunk);
        auto got = rx.try_recv();
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_ChunkChannelOfferReceive);

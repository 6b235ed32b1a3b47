#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>

#include "whisper/linear.hpp"
#include "whisper/onednn.hpp"
#include "whisper/parallel.hpp"
#include "whisper/simd.hpp"

namespace sotto::whisper {

namespace {

using dt = dnnl::memory::data_type;
using dim = dnnl::memory::dim;

// Both products of one attention shape, as batched matrix products over the heads
// that read and write the row-major buffers in place through strides (the heads sit
// side by side in each row).
struct Products {
    dnnl::memory::desc q, k, v, scores, out;
    dnnl::matmul scores_product;  // S[h] = Q[h] · K[h]ᵀ
    dnnl::matmul mix_product;     // O[h] = P[h] · V[h]
    dnnl::memory::desc scores_scratchpad;
    dnnl::memory::desc mix_scratchpad;
};

struct Shape {
    dim heads, q_rows, kv_rows, head_dim, q_stride, kv_stride, out_stride;
    dim threads;  // oneDNN fixes a product's team when it makes it
    bool operator==(const Shape&) const = default;
};
struct ShapeHash {
    std::size_t operator()(const Shape& s) const {
        std::size_t h = 0;
        for (dim v : {s.heads, s.q_rows, s.kv_rows, s.head_dim, s.q_stride, s.kv_stride, s.out_stride, s.threads})
            h = h * 1000003u ^ static_cast<std::size_t>(v);
        return h;
    }
};

Products make_products(const Shape& s) {
    const dim h = s.heads, m = s.q_rows, n = s.kv_rows, d = s.head_dim;
    Products p;
    p.q = dnnl::memory::desc({h, m, d}, dt::f32, {d, s.q_stride, 1});
    p.k = dnnl::memory::desc({h, d, n}, dt::f32, {d, 1, s.kv_stride});
    p.v = dnnl::memory::desc({h, n, d}, dt::f32, {d, s.kv_stride, 1});
    p.scores = dnnl::memory::desc({h, m, n}, dt::f32, {m * n, n, 1});
    p.out = dnnl::memory::desc({h, m, d}, dt::f32, {d, s.out_stride, 1});
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const dnnl::matmul::primitive_desc scores(dnnl::matmul::desc(p.q, p.k, p.scores), attr, onednn::engine());
    const dnnl::matmul::primitive_desc mix(dnnl::matmul::desc(p.scores, p.v, p.out), attr, onednn::engine());
    p.scores_product = dnnl::matmul(scores);
    p.mix_product = dnnl::matmul(mix);
    p.scores_scratchpad = scores.scratchpad_desc();
    p.mix_scratchpad = mix.scratchpad_desc();
    return p;
}

// One entry per shape seen. The decoder's key count grows by one each step, so a
// long session meets a few hundred shapes; a primitive costs about 0.1 ms to make
// (measured), against a step's few milliseconds. The cache is dropped when it grows
// past any plausible working set.
constexpr std::size_t kMaxShapes = 4096;

std::shared_ptr<const Products> products(const Shape& shape) {
    static std::shared_mutex mutex;
    static std::unordered_map<Shape, std::shared_ptr<const Products>, ShapeHash> cache;
    {
        std::shared_lock lock(mutex);
        if (auto it = cache.find(shape); it != cache.end()) return it->second;
    }
    auto made = std::make_shared<const Products>(make_products(shape));
    std::unique_lock lock(mutex);
    if (cache.size() >= kMaxShapes) cache.clear();
    return cache.emplace(shape, std::move(made)).first->second;
}

using simd::F16;
using simd::I16;
using simd::kLanes;

// e^x for x <= 0, which the library's expf cannot do in vectors without
// -ffast-math: 2^(x·log2 e) as a power of two set in the exponent bits times 2^f
// for the remainder f in [-1/2, 1/2] (degree-7 Taylor polynomial, relative error
// under 2e-7). Below -87 the result would leave float's normal range: it is then
// taken as e^-87, which a sum of at least one e^0 absorbs.
[[gnu::always_inline]] inline F16 exp_nonpositive(const F16& in) {
    const F16 x = in < -87.0f ? F16{} - 87.0f : in;
    const F16 t = x * 1.44269504f;
    const F16 n = simd::round(t);
    const F16 f = t - n;
    F16 p = F16{} + 1.5252734e-5f;
    p = p * f + 1.5403530e-4f;
    p = p * f + 1.3333558e-3f;
    p = p * f + 9.6181291e-3f;
    p = p * f + 5.5504109e-2f;
    p = p * f + 2.4022651e-1f;
    p = p * f + 6.9314718e-1f;
    p = p * f + 1.0f;
    const I16 bits = (__builtin_convertvector(n, I16) + 127) << 23;
    F16 power;
    std::memcpy(&power, &bits, sizeof power);
    return p * power;
}

[[gnu::always_inline]] inline F16 load(const float* s, int count, float fill) { return simd::load<F16>(s, count, fill); }
[[gnu::always_inline]] inline void store(float* s, int count, const F16& v) { simd::store(s, count, v); }

// One row of scores in place: scaled softmax over the first `seen` keys, zero for
// the rest. The max is subtracted first so that large scores cannot overflow.
[[gnu::always_inline]] inline void softmax_row_body(float* s, int seen, int kv_rows, float scale) {
    if (seen <= 0) {
        std::fill(s, s + kv_rows, 0.0f);
        return;
    }
    F16 peak = F16{} - INFINITY;
    for (int j = 0; j < seen; j += kLanes) {
        const F16 v = load(s + j, std::min(kLanes, seen - j), -INFINITY);
        peak = v > peak ? v : peak;
    }
    float top = peak[0];
    for (int l = 1; l < kLanes; ++l) top = std::max(top, peak[l]);

    F16 sum{};
    for (int j = 0; j < seen; j += kLanes) {
        const int count = std::min(kLanes, seen - j);
        // The padding lanes hold the max: e^0 each, taken off the sum below.
        const F16 e = exp_nonpositive((load(s + j, count, top) - top) * scale);
        store(s + j, count, e);
        sum += e;
    }
    float total = static_cast<float>(-((kLanes - seen % kLanes) % kLanes));
    for (int l = 0; l < kLanes; ++l) total += sum[l];
    const float norm = 1.0f / total;
    for (int j = 0; j < seen; j += kLanes) {
        const int count = std::min(kLanes, seen - j);
        store(s + j, count, load(s + j, count, 0.0f) * norm);
    }
    std::fill(s + seen, s + kv_rows, 0.0f);
}

SOTTO_SIMD_VARIANTS(void, softmax_row, (float* s, int seen, int kv_rows, float scale), (s, seen, kv_rows, scale))

}  // namespace

void attention(const float* q, std::size_t q_stride, const float* k, const float* v, std::size_t kv_stride,
               int q_rows, int kv_rows, int heads, int head_dim, int causal_past, float* out,
               std::size_t out_stride, float* scratch) {
    if (q_rows <= 0 || heads <= 0 || head_dim <= 0) return;
    if (kv_rows <= 0) {  // nothing to attend to
        for (int i = 0; i < q_rows; ++i)
            std::fill_n(out + static_cast<std::size_t>(i) * out_stride, static_cast<std::size_t>(heads) * head_dim,
                        0.0f);
        return;
    }
    const auto p = products({heads, q_rows, kv_rows, head_dim, static_cast<dim>(q_stride),
                             static_cast<dim>(kv_stride), static_cast<dim>(out_stride), omp_get_max_threads()});
    const auto& eng = onednn::engine();
    const dnnl::memory scores(p->scores, eng, scratch);
    onednn::execute(p->scores_product, p->scores_scratchpad,
                    {{DNNL_ARG_SRC, dnnl::memory(p->q, eng, const_cast<float*>(q))},  // only read
                     {DNNL_ARG_WEIGHTS, dnnl::memory(p->k, eng, const_cast<float*>(k))},
                     {DNNL_ARG_DST, scores}});

    const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
    const int rows = heads * q_rows;
    // A decoding step's few rows take less time than waking the team (2 threads
    // took twice as long as 1 on one step over 448 keys).
    const bool team = static_cast<std::size_t>(rows) * static_cast<std::size_t>(kv_rows) >= 65536;
    for_rows(rows, team, [&](int r) {
        const int i = r % q_rows;
        const int seen = causal_past < 0 ? kv_rows : std::clamp(causal_past + i + 1, 0, kv_rows);
        softmax_row(scratch + static_cast<std::size_t>(r) * static_cast<std::size_t>(kv_rows), seen, kv_rows, scale);
    });

    onednn::execute(p->mix_product, p->mix_scratchpad,
                    {{DNNL_ARG_SRC, scores},
                     {DNNL_ARG_WEIGHTS, dnnl::memory(p->v, eng, const_cast<float*>(v))},
                     {DNNL_ARG_DST, dnnl::memory(p->out, eng, out)}});
}

}  // namespace sotto::whisper

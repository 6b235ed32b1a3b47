#include <algorithm>
#include <cmath>
#include <cstddef>

#include <oneapi/dnnl/dnnl.hpp>

#include "whisper/linear.hpp"
#include "whisper/onednn.hpp"

namespace sotto::whisper {

namespace {

using dt = dnnl::memory::data_type;
using dims = dnnl::memory::dims;
constexpr auto kAny = DNNL_RUNTIME_DIM_VAL;

// Both products of attention as batched matrix products over the heads, read and
// written in place through strides (the heads sit side by side in each row). Every
// size is given at run time: the decoder's key count grows by one each step, and
// one primitive per shape would compile a kernel per step.
struct Products {
    dnnl::matmul scores;  // S[h] = Q[h] · K[h]ᵀ
    dnnl::matmul mix;     // O[h] = P[h] · V[h]
    dnnl::memory::desc scores_scratchpad;
    dnnl::memory::desc mix_scratchpad;
};

const dnnl::memory::desc runtime_3d() { return {{kAny, kAny, kAny}, dt::f32, dims{kAny, kAny, kAny}}; }

const Products& products() {
    static const Products p = [] {
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        const auto md = runtime_3d();
        dnnl::matmul::primitive_desc scores(dnnl::matmul::desc(md, md, md), attr, onednn::engine());
        dnnl::matmul::primitive_desc mix(dnnl::matmul::desc(md, md, md), attr, onednn::engine());
        return Products{dnnl::matmul(scores), dnnl::matmul(mix), scores.scratchpad_desc(), mix.scratchpad_desc()};
    }();
    return p;
}

dnnl::memory view(dims shape, dims strides, const float* data) {
    return {dnnl::memory::desc(shape, dt::f32, strides), onednn::engine(), const_cast<float*>(data)};
}

// Row-wise softmax of the scaled scores, in place, with the keys past the causal
// limit given no weight.
void softmax(float* scores, int rows, int kv_rows, int q_rows, int causal_past, float scale) {
#pragma omp parallel for schedule(static)
    for (int r = 0; r < rows; ++r) {
        float* s = scores + static_cast<std::size_t>(r) * static_cast<std::size_t>(kv_rows);
        const int i = r % q_rows;
        const int seen = causal_past < 0 ? kv_rows : std::clamp(causal_past + i + 1, 0, kv_rows);
        float peak = -INFINITY;
        for (int j = 0; j < seen; ++j) peak = std::max(peak, s[j]);
        float sum = 0.0f;
        for (int j = 0; j < seen; ++j) {
            const float e = std::exp((s[j] - peak) * scale);
            s[j] = e;
            sum += e;
        }
        const float norm = sum > 0.0f ? 1.0f / sum : 0.0f;
        for (int j = 0; j < seen; ++j) s[j] *= norm;
        std::fill(s + seen, s + kv_rows, 0.0f);
    }
}

}  // namespace

void attention(const float* q, std::size_t q_stride, const float* k, const float* v, std::size_t kv_stride,
               int q_rows, int kv_rows, int heads, int head_dim, int causal_past, float* out,
               std::size_t out_stride, float* scratch) {
    if (q_rows <= 0 || heads <= 0 || head_dim <= 0) return;
    const auto& p = products();
    const dnnl::memory::dim h = heads, m = q_rows, n = kv_rows, d = head_dim;
    const auto qs = static_cast<dnnl::memory::dim>(q_stride);
    const auto ks = static_cast<dnnl::memory::dim>(kv_stride);
    const auto os = static_cast<dnnl::memory::dim>(out_stride);
    if (kv_rows <= 0) {
        for (int i = 0; i < q_rows; ++i) std::fill_n(out + static_cast<std::size_t>(i) * out_stride, h * d, 0.0f);
        return;
    }
    const auto s = view({h, m, n}, {m * n, n, 1}, scratch);
    onednn::execute(p.scores, p.scores_scratchpad,
                    {{DNNL_ARG_SRC, view({h, m, d}, {d, qs, 1}, q)},
                     {DNNL_ARG_WEIGHTS, view({h, d, n}, {d, 1, ks}, k)},
                     {DNNL_ARG_DST, s}});
    softmax(scratch, heads * q_rows, kv_rows, q_rows, causal_past, 1.0f / std::sqrt(static_cast<float>(head_dim)));
    onednn::execute(p.mix, p.mix_scratchpad,
                    {{DNNL_ARG_SRC, s},
                     {DNNL_ARG_WEIGHTS, view({h, n, d}, {d, ks, 1}, v)},
                     {DNNL_ARG_DST, view({h, m, d}, {d, os, 1}, out)}});
}

}  // namespace sotto::whisper

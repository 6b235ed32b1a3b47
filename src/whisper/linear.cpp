#include "whisper/linear.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>

#include "whisper/onednn.hpp"
#include "whisper/parallel.hpp"
#include "whisper/simd.hpp"

namespace sotto::whisper {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// The weights are laid out once, for every row count at the same time: oneDNN picks
// the layout per product shape, so it is asked for the two extremes of what the
// model runs (one decoding step, one 30 s encoder window). When they agree (they do
// for the Whisper widths tried, 384 to 5120 and the vocabulary's 51865), the fast
// blocked kernels serve every row count; when they do not (odd widths), the plain
// layout of the checkpoint works for every kernel.
constexpr int kLayoutRowsSmall = 1;
constexpr int kLayoutRowsLarge = 1500;

dt weight_type(Precision p) {
    switch (p) {
    case Precision::BF16: return dt::bf16;
    case Precision::Int8: return dt::s8;
    case Precision::F32: break;
    }
    return dt::f32;
}

dt source_type(Precision p) { return weight_type(p); }

// Int8 products deliver the raw s32 sums: the scales of both operands and the bias
// are applied afterwards, because the activations carry one scale per row, which
// oneDNN 2.6 cannot take, and because a scale given only at run time drives it off
// its fast kernels for small row counts.
dt destination_type(Precision p) { return p == Precision::Int8 ? dt::s32 : dt::f32; }

std::uint16_t to_bf16(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((u >> 16) | 0x40u);  // quiet NaN
    u += 0x7fffu + ((u >> 16) & 1u);  // round to nearest even
    return static_cast<std::uint16_t>(u >> 16);
}

// Passes over the activations and results: worth a team only for an encoder's
// rows (a decoding step's few thousand values take less time than waking it).
constexpr std::size_t kTeamValues = 1 << 16;
// Products below this many multiply-adds run alone (measured with 2 threads: one
// 1x384x384 step took 5.8 us in int8 with a team, 3.4 us alone; 1x1280x5120 took
// 49 us with a team, 82 us alone).
constexpr double kTeamMacs = 1 << 20;

[[gnu::always_inline]] inline void convert_bf16_body(const float* x, std::size_t n, std::uint16_t* out) {
    for (std::size_t i = 0; i < n; i += simd::kLanes) {
        const int count = static_cast<int>(std::min<std::size_t>(simd::kLanes, n - i));
        simd::U16 u;
        const simd::F16 v = simd::load<simd::F16>(x + i, count, 0.0f);
        std::memcpy(&u, &v, sizeof u);
        const simd::U16 rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;  // to nearest even
        const simd::U16 nan = (u >> 16) | 0x40u;                           // kept quiet
        const simd::H16 half = __builtin_convertvector((u & 0x7fffffffu) > 0x7f800000u ? nan : rounded, simd::H16);
        std::memcpy(out + i, &half, sizeof(std::uint16_t) * static_cast<std::size_t>(count));
    }
}

// One row to s8 with a symmetric scale (its largest magnitude maps to 127);
// returns the scale.
[[gnu::always_inline]] inline float quantise_row_body(const float* x, int n, std::int8_t* q) {
    simd::F16 peak{};
    for (int i = 0; i < n; i += simd::kLanes) {
        const simd::F16 size = simd::abs(simd::load<simd::F16>(x + i, std::min(simd::kLanes, n - i), 0.0f));
        peak = size > peak ? size : peak;
    }
    float top = 0.0f;
    for (int l = 0; l < simd::kLanes; ++l) top = std::max(top, peak[l]);
    const float scale = top > 0.0f ? top / 127.0f : 1.0f;
    const float inv = 1.0f / scale;
    for (int i = 0; i < n; i += simd::kLanes) {
        const int count = std::min(simd::kLanes, n - i);
        simd::F16 v = simd::round(simd::load<simd::F16>(x + i, count, 0.0f) * inv);
        v = v > 127.0f ? simd::F16{} + 127.0f : v;
        v = v < -127.0f ? simd::F16{} - 127.0f : v;
        const auto bytes = __builtin_convertvector(__builtin_convertvector(v, simd::I16), simd::B16);
        std::memcpy(q + i, &bytes, static_cast<std::size_t>(count));
    }
    return scale;
}

// One row of s32 sums to y = sums · row_scale · column_scale + bias (+ y).
[[gnu::always_inline]] inline void dequantise_row_body(const std::int32_t* sums, int n, float row_scale,
                                                      const float* column_scale, const float* bias, bool accumulate,
                                                      float* y) {
    for (int o = 0; o < n; o += simd::kLanes) {
        const int count = std::min(simd::kLanes, n - o);
        const auto s = __builtin_convertvector(simd::load<simd::I16>(sums + o, count, 0), simd::F16);
        simd::F16 v = s * row_scale * simd::load<simd::F16>(column_scale + o, count, 0.0f);
        if (bias) v += simd::load<simd::F16>(bias + o, count, 0.0f);
        if (accumulate) v += simd::load<simd::F16>(y + o, count, 0.0f);
        simd::store(y + o, count, v);
    }
}

SOTTO_SIMD_VARIANTS(void, convert_bf16, (const float* x, std::size_t n, std::uint16_t* out), (x, n, out))
SOTTO_SIMD_VARIANTS(float, quantise_row, (const float* x, int n, std::int8_t* q), (x, n, q))
SOTTO_SIMD_VARIANTS(void, dequantise_row,
                    (const std::int32_t* sums, int n, float row_scale, const float* column_scale, const float* bias,
                     bool accumulate, float* y),
                    (sums, n, row_scale, column_scale, bias, accumulate, y))

// Buffers of one calling thread, reused from call to call (a decoding step calls
// forward() a few hundred times).
struct ThreadBuffers {
    std::vector<std::uint16_t> bf16;
    std::vector<std::int8_t> s8;
    std::vector<float> row_scale;
    std::vector<std::int32_t> sums;
};
ThreadBuffers& thread_buffers() {
    thread_local ThreadBuffers buffers;
    return buffers;
}

template <typename T>
T* sized(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

}  // namespace

const char* precision_name(Precision p) {
    switch (p) {
    case Precision::F32: return "f32";
    case Precision::BF16: return "bf16";
    case Precision::Int8: return "int8";
    }
    return "?";
}

bool precision_supported(Precision p) {
    // oneDNN's view of the CPU, which also honours ONEDNN_MAX_CPU_ISA.
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto has = [isa](dnnl::cpu_isa feature) {
        const auto bits = static_cast<unsigned>(feature);
        return (isa & bits) == bits;
    };
    switch (p) {
    case Precision::F32: return true;
    case Precision::BF16: return has(dnnl::cpu_isa::avx512_core_bf16);
    case Precision::Int8: return has(dnnl::cpu_isa::avx512_core_vnni) || has(dnnl::cpu_isa::avx2_vnni);
    }
    return false;
}

Precision best_precision() {
    if (precision_supported(Precision::Int8)) return Precision::Int8;
    if (precision_supported(Precision::BF16)) return Precision::BF16;
    return Precision::F32;
}

struct Linear::Impl {
    int in = 0;
    int out = 0;
    Precision precision = Precision::F32;
    dnnl::memory::desc weights_desc;
    dnnl::memory weights;
    dnnl::memory bias;                // f32 [1][out], empty without bias (and for int8)
    std::vector<float> bias_values;   // int8 adds the bias itself
    std::vector<float> weight_scale;  // int8: per output column

    struct Product {
        dnnl::matmul primitive;
        dnnl::memory::desc src;
        dnnl::memory::desc dst;
        dnnl::memory::desc scratchpad;
    };
    mutable std::shared_mutex mutex;
    // By rows, accumulation and team size: oneDNN fixes a product's partition of
    // the work, and so its team, when the product is made.
    mutable std::unordered_map<std::uint64_t, std::shared_ptr<const Product>> products;

    dnnl::matmul::primitive_desc describe(int rows, const dnnl::memory::desc& wdesc, bool accumulate) const {
        const dnnl::memory::desc src({rows, in}, source_type(precision), tag::ab);
        const dnnl::memory::desc dst({rows, out}, destination_type(precision), tag::ab);
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        if (accumulate && precision != Precision::Int8) {
            dnnl::post_ops ops;
            ops.append_sum(1.0f);
            attr.set_post_ops(ops);
        }
        const bool with_bias = bias.get(true) != nullptr;
        if (with_bias) {
            const dnnl::memory::desc bdesc({1, out}, dt::f32, tag::ab);
            return {dnnl::matmul::desc(src, wdesc, bdesc, dst), attr, onednn::engine()};
        }
        return {dnnl::matmul::desc(src, wdesc, dst), attr, onednn::engine()};
    }

    std::shared_ptr<const Product> product(int rows, bool accumulate, int threads) const {
        accumulate = accumulate && precision != Precision::Int8;  // int8 adds to y itself
        const std::uint64_t key = (static_cast<std::uint64_t>(rows) << 32) | (static_cast<std::uint64_t>(threads) << 1) |
                                  (accumulate ? 1u : 0u);
        {
            std::shared_lock lock(mutex);
            if (auto it = products.find(key); it != products.end()) return it->second;
        }
        auto pd = describe(rows, weights_desc, accumulate);
        auto made = std::make_shared<Product>(Product{dnnl::matmul(pd), pd.src_desc(), pd.dst_desc(), pd.scratchpad_desc()});
        std::unique_lock lock(mutex);
        return products.emplace(key, std::move(made)).first->second;
    }
};

Linear::Linear() = default;
Linear::~Linear() = default;
Linear::Linear(Linear&&) noexcept = default;
Linear& Linear::operator=(Linear&&) noexcept = default;

int Linear::in() const { return impl_ ? impl_->in : 0; }
int Linear::out() const { return impl_ ? impl_->out : 0; }
Precision Linear::precision() const { return impl_ ? impl_->precision : Precision::F32; }
std::size_t Linear::weight_bytes() const { return impl_ ? impl_->weights_desc.get_size() : 0; }

Linear Linear::create(std::span<const float> weight, std::span<const float> bias, int in, int out,
                      Precision precision) {
    assert(in > 0 && out > 0);
    assert(weight.size() == static_cast<std::size_t>(in) * static_cast<std::size_t>(out));
    assert(bias.empty() || bias.size() == static_cast<std::size_t>(out));
    auto impl = std::make_shared<Impl>();
    impl->in = in;
    impl->out = out;
    impl->precision = precision;
    auto& eng = onednn::engine();
    if (!bias.empty()) {
        if (precision == Precision::Int8) {
            impl->bias_values.assign(bias.begin(), bias.end());
        } else {
            impl->bias = dnnl::memory({{1, out}, dt::f32, tag::ab}, eng);
            std::memcpy(impl->bias.get_data_handle(), bias.data(), bias.size_bytes());
        }
    }

    const dt wtype = weight_type(precision);
    const dnnl::memory::desc any({in, out}, wtype, tag::any);
    const auto small = impl->describe(kLayoutRowsSmall, any, false).weights_desc();
    const auto large = impl->describe(kLayoutRowsLarge, any, false).weights_desc();
    impl->weights_desc = small == large ? large : dnnl::memory::desc({in, out}, wtype, tag::ba);

    // The checkpoint's [out][in] is the [in][out] operand in column-major order (ba),
    // converted to the operand's type first.
    const dnnl::memory::desc plain({in, out}, wtype, tag::ba);
    dnnl::memory source(plain, eng);
    const std::size_t count = weight.size();
    switch (precision) {
    case Precision::F32: std::memcpy(source.get_data_handle(), weight.data(), weight.size_bytes()); break;
    case Precision::BF16: {
        auto* dst = static_cast<std::uint16_t*>(source.get_data_handle());
        for (std::size_t i = 0; i < count; ++i) dst[i] = to_bf16(weight[i]);
        break;
    }
    case Precision::Int8: {
        // Symmetric, one scale per output column: rows of the checkpoint differ by
        // orders of magnitude, one scale for all would flatten the small ones.
        auto* dst = static_cast<std::int8_t*>(source.get_data_handle());
        impl->weight_scale.resize(static_cast<std::size_t>(out));
        for (int o = 0; o < out; ++o) {
            const float* w = weight.data() + static_cast<std::size_t>(o) * static_cast<std::size_t>(in);
            float peak = 0.0f;
            for (int i = 0; i < in; ++i) peak = std::max(peak, std::fabs(w[i]));
            const float scale = peak > 0.0f ? peak / 127.0f : 1.0f;
            impl->weight_scale[static_cast<std::size_t>(o)] = scale;
            std::int8_t* q = dst + static_cast<std::size_t>(o) * static_cast<std::size_t>(in);
            for (int i = 0; i < in; ++i)
                q[i] = static_cast<std::int8_t>(std::clamp(std::nearbyint(w[i] / scale), -127.0f, 127.0f));
        }
        break;
    }
    }
    impl->weights = dnnl::memory(impl->weights_desc, eng);
    dnnl::stream stream(eng);
    dnnl::reorder(source, impl->weights).execute(stream, source, impl->weights);
    stream.wait();

    Linear linear;
    linear.impl_ = std::move(impl);
    return linear;
}

void Linear::forward(const float* x, int rows, float* y, bool accumulate) const {
    assert(impl_);
    if (rows <= 0) return;
    const Impl& m = *impl_;
    // A decoding step's small products take longer with a team than alone (the
    // second thread costs more to wake than it saves): they run on the caller's
    // thread only.
    const double macs = static_cast<double>(rows) * m.in * m.out;
    const int team = omp_get_max_threads();
    const bool alone = team > 1 && macs < kTeamMacs;
    if (alone) omp_set_num_threads(1);
    const auto product = m.product(rows, accumulate, alone ? 1 : team);
    auto& eng = onednn::engine();
    auto& buffers = thread_buffers();
    const std::size_t in = static_cast<std::size_t>(m.in);
    const std::size_t out = static_cast<std::size_t>(m.out);
    const std::size_t n_in = static_cast<std::size_t>(rows) * in;
    const std::size_t n_out = static_cast<std::size_t>(rows) * out;

    void* src = nullptr;
    switch (m.precision) {
    case Precision::F32: src = const_cast<float*>(x); break;  // oneDNN only reads it
    case Precision::BF16: {
        auto* b = sized(buffers.bf16, n_in);
        for_rows(rows, n_in >= kTeamValues, [&](int r) {
            convert_bf16(x + static_cast<std::size_t>(r) * in, in, b + static_cast<std::size_t>(r) * in);
        });
        src = b;
        break;
    }
    case Precision::Int8: {
        // One symmetric scale per row: a token's activations may hold an outlier
        // a hundred times its neighbours, which a scale shared by all rows would
        // pass on to every other row.
        auto* q = sized(buffers.s8, n_in);
        auto* scale = sized(buffers.row_scale, static_cast<std::size_t>(rows));
        for_rows(rows, n_in >= kTeamValues, [&](int r) {
            scale[r] = quantise_row(x + static_cast<std::size_t>(r) * in, m.in, q + static_cast<std::size_t>(r) * in);
        });
        src = q;
        break;
    }
    }

    void* dst = m.precision == Precision::Int8 ? static_cast<void*>(sized(buffers.sums, n_out)) : y;
    std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, dnnl::memory(product->src, eng, src)},
                                               {DNNL_ARG_WEIGHTS, m.weights},
                                               {DNNL_ARG_DST, dnnl::memory(product->dst, eng, dst)}};
    if (m.bias.get(true)) args.emplace(DNNL_ARG_BIAS, m.bias);
    onednn::execute(product->primitive, product->scratchpad, std::move(args));
    if (alone) omp_set_num_threads(team);

    if (m.precision == Precision::Int8) {
        const std::int32_t* sums = buffers.sums.data();
        const float* row_scale = buffers.row_scale.data();
        const float* bias = m.bias_values.empty() ? nullptr : m.bias_values.data();
        for_rows(rows, n_out >= kTeamValues, [&](int r) {
            dequantise_row(sums + static_cast<std::size_t>(r) * out, m.out, row_scale[r], m.weight_scale.data(), bias,
                           accumulate, y + static_cast<std::size_t>(r) * out);
        });
    }
}

}  // namespace sotto::whisper

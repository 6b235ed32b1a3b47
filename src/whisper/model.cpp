/*
 * Runs a Whisper-style encoder-decoder transformer on the CPU, from checkpoint tensors to logits.
 * load_weights reads each tensor with its expected shape, turns matrices into Linear products and
 * hands back a shared const Weights, so the changing state of a run lives in the caller's
 * Workspace. encode turns one fixed-length mel spectrogram into cross-attention keys and values
 * and resets the token cache, so it has to run before decode. Each decode call then appends its
 * tokens to the self-attention caches and leaves logits for the requested rows in the Workspace.
 * Neither function takes a ComputeBudget slot itself.
 */
#include "whisper/model.hpp"

#include "whisper/parallel.hpp"
#include "whisper/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace sotto::whisper {

namespace {

constexpr float kLayerNormEps = 1e-5f;
// The cross-attention in decode uses the same block size. Blocking keeps the score scratch
// proportional to the block: with 1500 key rows a head needs 128 * 1500 = 192000 floats per call,
// where all 1500 query rows at once would need 2250000.
constexpr int kAttentionBlock = 128;  // query rows per attention call in the encoder

// e^x for x <= 0 (x below -87 gives 0): x = n·ln 2 + r with |r| <= ln 2 / 2, then a
// degree-6 polynomial for e^r scaled by 2^n. Relative error about 2e-7.
[[gnu::always_inline]] inline simd::F16 exp_nonpositive(simd::F16 x) {
    // The clamp keeps the exponent built below in range: -87 gives n = -126, and -126 + 127 = 1 is
    // the smallest exponent field of a normal float. A lower x would push the field to zero or
    // negative and corrupt the bits.
    x = x < -87.0f ? -87.0f : x;
    const simd::F16 n = simd::round(x * 1.44269504088896341f);
    // ln 2 is subtracted in two parts. The first constant has enough trailing zero bits that n
    // times it is exact for these n, and the second restores the digits it lacks, so r doesn't
    // lose precision to cancellation. For x = -1, n = -1 and r = -0.30685; e^r = 0.73576, and
    // halving it gives 0.36788.
    const simd::F16 r = (x - n * 0.693145751953125f) - n * 1.42860682030941723212e-6f;
    // Adding r * 0.0f spreads the scalar coefficient over all lanes. The lines after it are Horner
    // steps down to the constant term 1.
    simd::F16 p = 1.0f / 720 + r * 0.0f;
    p = p * r + 1.0f / 120;
    p = p * r + 1.0f / 24;
    p = p * r + 1.0f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // Builds 2^n directly as float bits: the biased exponent n + 127 is shifted past the 23
    // mantissa bits, leaving the mantissa zero. For n = -1 the field is 126, which reads back as
    // 0.5.
    const simd::I16 bits = (__builtin_convertvector(n, simd::I16) + 127) << 23;
    simd::F16 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

// The exact GELU the checkpoints were trained with, x·Φ(x), with erf from
// Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7): the library's erff
// does not vectorise, and was a third of the encoder's time.
[[gnu::always_inline]] inline void gelu_span_body(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; i += simd::kLanes) {
        // The last step covers only the n - i elements that remain, so a length that isn't a
        // multiple of kLanes is allowed; the count is passed to both the load and the store.
        const int count = static_cast<int>(std::min<std::size_t>(simd::kLanes, n - i));
        const simd::F16 v = simd::load<simd::F16>(x + i, count, 0.0f);
        // GELU needs Φ(x) = (1 + erf(x/√2)) / 2, hence the scaling by 1/√2. The erf approximation
        // holds for non-negative arguments only, so it works on the absolute value and the sign is
        // put back afterwards.
        const simd::F16 z = simd::abs(v) * 0.70710678118654752f;
        const simd::F16 t = 1.0f / (1.0f + 0.3275911f * z);
        simd::F16 poly = 1.061405429f + t * 0.0f;
        poly = poly * t - 1.453152027f;
        poly = poly * t + 1.421413741f;
        poly = poly * t - 0.284496736f;
        poly = poly * t + 0.254829592f;
        poly = poly * t;
        const simd::F16 erf_abs = 1.0f - poly * exp_nonpositive(-z * z);
        // erf is odd, so negative lanes take the negated value. For x = 1 erf is about 0.6827 and
        // the result 0.8413; for x = -1 the same magnitude gives -0.5 * (1 - 0.6827) = -0.1587.
        const simd::F16 erf = v < 0.0f ? -erf_abs : erf_abs;
        simd::store(x + i, count, 0.5f * v * (1.0f + erf));
    }
}
SOTTO_SIMD_VARIANTS(void, gelu_span, (float* x, std::size_t n), (x, n))

constexpr std::size_t kPiece = 16384;  // elements per task of an element-wise pass

// Rounds up so that a short tail gets its own piece: 16384 elements make one piece, 16385 make
// two, and 0 make none.
int pieces(std::size_t n) { return static_cast<int>((n + kPiece - 1) / kPiece); }

// Works in place. Pieces cover disjoint ranges, so their order doesn't matter, and the last one is
// cut to n - i elements. The flag given to for_rows turns true only above 4 * 16384 = 65536
// elements.
void gelu(float* x, std::size_t n) {
    for_rows(pieces(n), n > 4 * kPiece, [&](int p) {
        const std::size_t i = static_cast<std::size_t>(p) * kPiece;
        gelu_span(x + i, std::min(kPiece, n - i));
    });
}

// Adds `add` to x element by element, in the same disjoint pieces as gelu; both arrays must hold n
// floats.
void add_rows(float* x, const float* add, std::size_t n) {
    for_rows(pieces(n), n > 4 * kPiece, [&](int p) {
        const std::size_t begin = static_cast<std::size_t>(p) * kPiece;
        const std::size_t end = std::min(n, begin + kPiece);
        for (std::size_t i = begin; i < end; ++i) x[i] += add[i];
    });
}

std::vector<std::int64_t> dims(std::initializer_list<std::int64_t> d) { return d; }

// Reads tensors by name and builds the layer types from them. Each method returns the first error
// it meets, so a layer is never handed back half filled. It keeps a reference to the file, which
// therefore has to outlive it.
class Loader {
public:
    Loader(const SafeTensors& file, Precision precision) : file_(file), precision_(precision) {}

    Result<std::vector<float>> tensor(const std::string& name, std::initializer_list<std::int64_t> shape) {
        auto shape_v = dims(shape);
        return file_.read_f32(name, shape_v);
    }

    // The weight is requested as {out, in}, the row-major order Linear::create expects. Without a
    // bias, b stays empty, which create takes as no bias, and the file isn't asked for a bias
    // tensor.
    Result<Linear> linear(const std::string& prefix, int in, int out, bool bias = true) {
        auto w = tensor(prefix + ".weight", {out, in});
        if (!w) return w.take_error();
        std::vector<float> b;
        if (bias) {
            auto bt = tensor(prefix + ".bias", {out});
            if (!bt) return bt.take_error();
            b = std::move(*bt);
        }
        return Linear::create(*w, b, in, out, precision_);
    }

    Result<LayerNorm> norm(const std::string& prefix, int d) {
        auto w = tensor(prefix + ".weight", {d});
        if (!w) return w.take_error();
        auto b = tensor(prefix + ".bias", {d});
        if (!b) return b.take_error();
        return LayerNorm{std::move(*w), std::move(*b)};
    }

    Result<Attention> attention(const std::string& prefix, int d) {
        auto q = linear(prefix + ".q_proj", d, d);
        if (!q) return q.take_error();
        // The key projection is loaded without a bias; the other three projections require one.
        auto k = linear(prefix + ".k_proj", d, d, false);
        if (!k) return k.take_error();
        auto v = linear(prefix + ".v_proj", d, d);
        if (!v) return v.take_error();
        auto o = linear(prefix + ".out_proj", d, d);
        if (!o) return o.take_error();
        return Attention{std::move(*q), std::move(*k), std::move(*v), std::move(*o)};
    }

    // A 1-D convolution of kernel 3 as a product: the weight [out][in][3] becomes
    // [out][3][in], matching im2col rows laid out as three consecutive input rows.
    Result<Linear> conv(const std::string& prefix, int in, int out) {
        auto w = tensor(prefix + ".weight", {out, in, 3});
        if (!w) return w.take_error();
        auto b = tensor(prefix + ".bias", {out});
        if (!b) return b.take_error();
        // Moves the kernel position outside the input channel, so each output's weights line up
        // with three whole input rows laid end to end. With in = 80, the weight for o = 1, c = 5,
        // k = 2 moves from (80 + 5) * 3 + 2 = 257 to (3 + 2) * 80 + 5 = 405. The order must match
        // the one im2col writes in encode.
        std::vector<float> t(w->size());
        for (int o = 0; o < out; ++o)
            for (int c = 0; c < in; ++c)
                for (int k = 0; k < 3; ++k)
                    t[(static_cast<std::size_t>(o) * 3 + k) * in + c] = (*w)[(static_cast<std::size_t>(o) * in + c) * 3 + k];
        return Linear::create(t, *b, 3 * in, out, precision_);
    }

private:
    const SafeTensors& file_;
    Precision precision_;
};

// Unwraps a Result into a new local `var`, or returns its error from the enclosing function. It
// expands to several statements that declare names in the current scope, so it can't be the
// unbraced body of an if or loop, and `var` must be unused in that scope.
#define SOTTO_TRY(var, expr)              \
    auto var##_r = (expr);                \
    if (!var##_r) return var##_r.take_error(); \
    auto var = std::move(*var##_r)

}  // namespace

// Normalises each row on its own to zero mean and unit variance, then applies the learned scale
// and offset. The width comes from weight, so bias must have the same length. A row's statistics
// are finished before its first output is written, so y may be the same buffer as x.
void LayerNorm::apply(const float* x, int rows, float* y) const {
    const int d = static_cast<int>(weight.size());
    for_rows(rows, rows > 64, [&](int r) {
        const float* in = x + static_cast<std::size_t>(r) * d;
        float* out = y + static_cast<std::size_t>(r) * d;
        // Sums are kept in double so that rounding doesn't build up over a wide row.
        double mean = 0;
        for (int i = 0; i < d; ++i) mean += in[i];
        mean /= d;
        double var = 0;
        for (int i = 0; i < d; ++i) var += (in[i] - mean) * (in[i] - mean);
        var /= d;
        // The epsilon sits inside the root and keeps the division finite for a constant row: the
        // variance is 0, inv is about 316, each difference from the mean is 0, and the output is
        // just the bias.
        const float inv = static_cast<float>(1.0 / std::sqrt(var + kLayerNormEps));
        const float m = static_cast<float>(mean);
        for (int i = 0; i < d; ++i) out[i] = (in[i] - m) * inv * weight[i] + bias[i];
    });
}

// Copies one embedding row to `out` as f32. An empty token_embedding is the sign that load_weights
// kept the table as bf16 instead. The token isn't range-checked here; decode does that before
// calling.
void Weights::embed(int token, float* out) const {
    const std::size_t d = config.d_model;
    const std::size_t row = static_cast<std::size_t>(token) * d;
    if (!token_embedding.empty()) {
        std::memcpy(out, token_embedding.data() + row, d * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < d; ++i) {
        // A bf16 value is the upper half of an f32, so shifting it up by 16 with zero low bits
        // widens it exactly.
        const std::uint32_t bits = static_cast<std::uint32_t>(token_embedding_bf16[row + i]) << 16;
        std::memcpy(out + i, &bits, sizeof(float));
    }
}

// Counts the converted products, the position tables and whichever form of the token embedding is
// held, the other being empty. The vectors of the layer norms are not counted.
std::size_t Weights::bytes() const {
    std::size_t n = conv1.weight_bytes() + conv2.weight_bytes() + logits.weight_bytes();
    n += (encoder_positions.size() + token_embedding.size() + decoder_positions.size()) * sizeof(float);
    n += token_embedding_bf16.size() * sizeof(std::uint16_t);
    for (const auto& l : encoder)
        n += l.attn.q.weight_bytes() + l.attn.k.weight_bytes() + l.attn.v.weight_bytes() + l.attn.out.weight_bytes() +
             l.fc1.weight_bytes() + l.fc2.weight_bytes();
    for (const auto& l : decoder)
        n += l.self_attn.q.weight_bytes() + l.self_attn.k.weight_bytes() + l.self_attn.v.weight_bytes() +
             l.self_attn.out.weight_bytes() + l.cross_attn.q.weight_bytes() + l.cross_attn.k.weight_bytes() +
             l.cross_attn.v.weight_bytes() + l.cross_attn.out.weight_bytes() + l.fc1.weight_bytes() +
             l.fc2.weight_bytes();
    return n;
}

// Fills a private Weights step by step and publishes it as const only at the end; any missing or
// mismatched tensor that yields an error ends the load and drops what was built. Sizes come from
// the config, and each tensor is requested with the shape that config implies.
Result<std::shared_ptr<const Weights>> load_weights(const SafeTensors& file, const ModelConfig& c,
                                                    Precision precision) {
    auto w = std::make_shared<Weights>();
    w->config = c;
    w->precision = precision;
    Loader load(file, precision);
    const int d = c.d_model;
    // Checkpoints converted from the original format carry a "model." prefix;
    // some exports leave it out.
    const std::string root = file.find("model.encoder.conv1.weight") != nullptr ? "model." : "";

    SOTTO_TRY(conv1, load.conv(root + "encoder.conv1", c.num_mel_bins, d));
    SOTTO_TRY(conv2, load.conv(root + "encoder.conv2", d, d));
    w->conv1 = std::move(conv1);
    w->conv2 = std::move(conv2);
    SOTTO_TRY(epos, load.tensor(root + "encoder.embed_positions.weight", {c.max_source_positions, d}));
    w->encoder_positions = std::move(epos);
    // Layers are appended in index order, and encode runs them in that order. Each is assembled in
    // a local first, so an error midway never leaves a partial layer in the list.
    for (int i = 0; i < c.encoder_layers; ++i) {
        const std::string p = fmt::format("{}encoder.layers.{}.", root, i);
        EncoderLayer l;
        SOTTO_TRY(an, load.norm(p + "self_attn_layer_norm", d));
        SOTTO_TRY(at, load.attention(p + "self_attn", d));
        SOTTO_TRY(fn, load.norm(p + "final_layer_norm", d));
        SOTTO_TRY(f1, load.linear(p + "fc1", d, c.encoder_ffn_dim));
        SOTTO_TRY(f2, load.linear(p + "fc2", c.encoder_ffn_dim, d));
        l.attn_norm = std::move(an);
        l.attn = std::move(at);
        l.ffn_norm = std::move(fn);
        l.fc1 = std::move(f1);
        l.fc2 = std::move(f2);
        w->encoder.push_back(std::move(l));
    }
    SOTTO_TRY(en, load.norm(root + "encoder.layer_norm", d));
    w->encoder_norm = std::move(en);

    SOTTO_TRY(emb, load.tensor(root + "decoder.embed_tokens.weight", {c.vocab_size, d}));
    w->token_embedding = std::move(emb);
    SOTTO_TRY(dpos, load.tensor(root + "decoder.embed_positions.weight", {c.max_target_positions, d}));
    w->decoder_positions = std::move(dpos);
    // Decoder layers differ from encoder ones by a second norm and attention pair, which reads the
    // encoder's output. Their index also selects the cache vectors in Workspace, so order matters
    // here as well.
    for (int i = 0; i < c.decoder_layers; ++i) {
        const std::string p = fmt::format("{}decoder.layers.{}.", root, i);
        DecoderLayer l;
        SOTTO_TRY(sn, load.norm(p + "self_attn_layer_norm", d));
        SOTTO_TRY(sa, load.attention(p + "self_attn", d));
        SOTTO_TRY(cn, load.norm(p + "encoder_attn_layer_norm", d));
        SOTTO_TRY(ca, load.attention(p + "encoder_attn", d));
        SOTTO_TRY(fn, load.norm(p + "final_layer_norm", d));
        SOTTO_TRY(f1, load.linear(p + "fc1", d, c.decoder_ffn_dim));
        SOTTO_TRY(f2, load.linear(p + "fc2", c.decoder_ffn_dim, d));
        l.self_norm = std::move(sn);
        l.self_attn = std::move(sa);
        l.cross_norm = std::move(cn);
        l.cross_attn = std::move(ca);
        l.ffn_norm = std::move(fn);
        l.fc1 = std::move(f1);
        l.fc2 = std::move(f2);
        w->decoder.push_back(std::move(l));
    }
    SOTTO_TRY(dn, load.norm(root + "decoder.layer_norm", d));
    w->decoder_norm = std::move(dn);
    // The output projection is the token embedding itself. Its product is the
    // largest of every decoding step and memory-bound, so it runs in the reduced
    // precision too.
    w->logits = Linear::create(w->token_embedding, {}, d, c.vocab_size, precision);
    if (precision != Precision::F32) {
        // Rounded to nearest even, as the products round their bf16 inputs.
        w->token_embedding_bf16.resize(w->token_embedding.size());
        // Adding 0x7FFF plus the lowest kept bit carries into the upper half when the dropped half
        // is above the midpoint, or exactly on it with an odd kept value. 0x3F808000 is a tie on
        // an even value and stays 0x3F80; 0x3F818000 is a tie on an odd one and becomes 0x3F82.
        for (std::size_t i = 0; i < w->token_embedding.size(); ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &w->token_embedding[i], sizeof bits);
            bits += 0x7FFF + ((bits >> 16) & 1);
            w->token_embedding_bf16[i] = static_cast<std::uint16_t>(bits >> 16);
        }
        // Swapping with an empty vector releases the memory, which clear() wouldn't do, and the
        // emptiness switches embed to the bf16 table. It has to come after the logits product and
        // the rounding loop, which both read the floats.
        std::vector<float>().swap(w->token_embedding);
    }
    return std::shared_ptr<const Weights>(std::move(w));
}

// Allocates the buffers up front from the config limits; encode and decode index them without
// resizing, so a Workspace must be built from the same config as the Weights it is used with. Only
// the logits are sized later, per decode call.
Workspace::Workspace(const ModelConfig& c) {
    const std::size_t d = c.d_model;
    // The second convolution has stride 2, so the encoder takes two mel frames per source
    // position.
    const std::size_t frames = 2 * static_cast<std::size_t>(c.max_source_positions);
    const std::size_t src = c.max_source_positions;
    const std::size_t heads = std::max(c.encoder_attention_heads, c.decoder_attention_heads);
    mel_t.resize(frames * c.num_mel_bins);
    // Shared by both convolutions: the first needs frames rows of 3 * num_mel_bins floats, the
    // second half as many rows of 3 * d. Taking the larger width at the full row count covers
    // both.
    columns.resize(frames * 3 * std::max<std::size_t>(c.num_mel_bins, d));
    conv_out.resize(frames * d);
    for (auto* b : {&x, &h, &q, &k, &v, &a}) b->resize(src * d);
    ffn.resize(src * std::max(c.encoder_ffn_dim, c.decoder_ffn_dim));
    scores.resize(heads * kAttentionBlock * std::max<std::size_t>(src, c.max_target_positions));
    // One key and one value buffer per decoder layer. The cross pair is filled once by encode,
    // while the self pair grows by the new rows on each decode call, up to max_target_positions.
    cross_k.assign(c.decoder_layers, std::vector<float>(src * d));
    cross_v.assign(c.decoder_layers, std::vector<float>(src * d));
    self_k.assign(c.decoder_layers, std::vector<float>(static_cast<std::size_t>(c.max_target_positions) * d));
    self_v.assign(c.decoder_layers, std::vector<float>(static_cast<std::size_t>(c.max_target_positions) * d));
    // Decoder rows: at most a whole context at once (a prompt).
    const std::size_t rows = c.max_target_positions;
    for (auto* b : {&dx, &dh, &dq, &da}) b->resize(rows * d);
    dffn.resize(rows * c.decoder_ffn_dim);
}

// `mel` must hold num_mel_bins * 2 * max_source_positions floats, one mel band after another;
// there is no length argument, so shorter audio has to be padded by the caller. The results are
// left in cross_k and cross_v, one pair per decoder layer.
void encode(const Weights& w, const float* mel, Workspace& ws) {
    const auto& c = w.config;
    const int d = c.d_model;
    const int mels = c.num_mel_bins;
    const int frames = 2 * c.max_source_positions;
    const int src = c.max_source_positions;

    // [mels][frames] -> [frames][mels]
    for (int m = 0; m < mels; ++m)
        for (int t = 0; t < frames; ++t) ws.mel_t[static_cast<std::size_t>(t) * mels + m] = mel[static_cast<std::size_t>(m) * frames + t];

    // conv1: kernel 3, padding 1, stride 1. Row t holds input rows t-1, t, t+1.
    auto im2col = [&](const float* in, int in_rows, int width, int out_rows, int stride) {
        const std::size_t row = 3 * static_cast<std::size_t>(width);
        for_rows(out_rows, true, [&](int t) {
            float* out = ws.columns.data() + t * row;
            for (int k = 0; k < 3; ++k) {
                // The window is centred on t * stride, and rows outside the input become zeros.
                // With stride 2, t = 0 reads rows -1, 0, 1 and t = 1 reads 1, 2, 3; as the input
                // has an even number of rows, the last window ends exactly on the last one.
                const int src_row = t * stride + k - 1;
                float* dst = out + static_cast<std::size_t>(k) * width;
                if (src_row < 0 || src_row >= in_rows) {
                    std::fill(dst, dst + width, 0.0f);
                } else {
                    std::memcpy(dst, in + static_cast<std::size_t>(src_row) * width, width * sizeof(float));
                }
            }
        });
    };
    im2col(ws.mel_t.data(), frames, mels, frames, 1);
    w.conv1.forward(ws.columns.data(), frames, ws.conv_out.data());
    gelu(ws.conv_out.data(), static_cast<std::size_t>(frames) * d);
    // conv2: stride 2 halves the frames.
    im2col(ws.conv_out.data(), frames, d, src, 2);
    // The output goes straight to ws.x, which from here on carries the running sum that each layer
    // adds to.
    w.conv2.forward(ws.columns.data(), src, ws.x.data());
    const std::size_t n = static_cast<std::size_t>(src) * d;
    gelu(ws.x.data(), n);
    // The learned positions are added once, before the first layer; attention by itself ignores
    // row order.
    add_rows(ws.x.data(), w.encoder_positions.data(), n);

    const int heads = c.encoder_attention_heads;
    const int head_dim = d / heads;
    for (const auto& l : w.encoder) {
        l.attn_norm.apply(ws.x.data(), src, ws.h.data());
        l.attn.q.forward(ws.h.data(), src, ws.q.data());
        l.attn.k.forward(ws.h.data(), src, ws.k.data());
        l.attn.v.forward(ws.h.data(), src, ws.v.data());
        // Only the queries are split; each block still sees all keys and values, so the result
        // equals one large call. With 1500 rows there are 11 full blocks and a last one of 92. The
        // blocks run one after another because they share the score scratch.
        for (int r = 0; r < src; r += kAttentionBlock) {
            const int rows = std::min(kAttentionBlock, src - r);
            attention(ws.q.data() + static_cast<std::size_t>(r) * d, d, ws.k.data(), ws.v.data(), d, rows, src, heads,
                      head_dim, -1, ws.a.data() + static_cast<std::size_t>(r) * d, d, ws.scores.data());
        }
        // Accumulating adds the attention output to ws.x, which still holds the input from before
        // the norm. That is why the norm writes to ws.h rather than in place.
        l.attn.out.forward(ws.a.data(), src, ws.x.data(), true);
        l.ffn_norm.apply(ws.x.data(), src, ws.h.data());
        l.fc1.forward(ws.h.data(), src, ws.ffn.data());
        gelu(ws.ffn.data(), static_cast<std::size_t>(src) * l.fc1.out());
        l.fc2.forward(ws.ffn.data(), src, ws.x.data(), true);
    }
    w.encoder_norm.apply(ws.x.data(), src, ws.h.data());
    // Cross-attention keys and values depend on the audio alone, so computing them here once
    // spares every decode call the work.
    for (std::size_t i = 0; i < w.decoder.size(); ++i) {
        w.decoder[i].cross_attn.k.forward(ws.h.data(), src, ws.cross_k[i].data());
        w.decoder[i].cross_attn.v.forward(ws.h.data(), src, ws.cross_v[i].data());
    }
    // Starts a new token sequence: the next decode writes its self-attention rows from 0, over
    // those of the previous audio.
    ws.cached = 0;
}

// Runs `tokens` as the continuation of what is cached and leaves one row of vocabulary scores per
// entry of `want` in ws.logits. Both error returns come before any cache is written, so after a
// failure ws.cached and the cached rows are as they were. With no tokens it returns at once and
// leaves ws.logits unchanged.
Status decode(const Weights& w, std::span<const int> tokens, std::span<const int> want, Workspace& ws) {
    const auto& c = w.config;
    const int d = c.d_model;
    const int rows = static_cast<int>(tokens.size());
    const int past = ws.cached;
    if (rows == 0) return {};
    // Filling the context exactly is allowed: with 448 positions and 440 cached, 8 more tokens
    // pass and 9 fail.
    if (past + rows > c.max_target_positions) {
        return Error(fmt::format("decoder context full ({} positions)", c.max_target_positions));
    }
    for (int r = 0; r < rows; ++r) {
        const int t = tokens[r];
        if (t < 0 || t >= c.vocab_size) return Error(fmt::format("token {} outside the vocabulary", t));
        // Positions count from the start of the sequence, not of this call, hence past + r.
        const float* p = w.decoder_positions.data() + static_cast<std::size_t>(past + r) * d;
        float* x = ws.dx.data() + static_cast<std::size_t>(r) * d;
        w.embed(t, x);
        for (int i = 0; i < d; ++i) x[i] += p[i];
    }
    const int heads = c.decoder_attention_heads;
    const int head_dim = d / heads;
    const int src = c.max_source_positions;
    for (std::size_t li = 0; li < w.decoder.size(); ++li) {
        const auto& l = w.decoder[li];
        float* sk = ws.self_k[li].data();
        float* sv = ws.self_v[li].data();
        l.self_norm.apply(ws.dx.data(), rows, ws.dh.data());
        l.self_attn.q.forward(ws.dh.data(), rows, ws.dq.data());
        // New keys and values go right behind the cached rows, and must be there before the
        // attention call, which reads past + rows rows including this call's own.
        l.self_attn.k.forward(ws.dh.data(), rows, sk + static_cast<std::size_t>(past) * d);
        l.self_attn.v.forward(ws.dh.data(), rows, sv + static_cast<std::size_t>(past) * d);
        // Passing past as causal_past stops a token from seeing later ones in the same call. With
        // 4 rows cached and 3 new tokens, the first query sees key rows 0 to 4 and the last sees 0
        // to 6.
        attention(ws.dq.data(), d, sk, sv, d, rows, past + rows, heads, head_dim, past, ws.da.data(), d,
                  ws.scores.data());
        l.self_attn.out.forward(ws.da.data(), rows, ws.dx.data(), true);

        l.cross_norm.apply(ws.dx.data(), rows, ws.dh.data());
        l.cross_attn.q.forward(ws.dh.data(), rows, ws.dq.data());
        for (int r = 0; r < rows; r += kAttentionBlock) {
            const int n = std::min(kAttentionBlock, rows - r);
            attention(ws.dq.data() + static_cast<std::size_t>(r) * d, d, ws.cross_k[li].data(), ws.cross_v[li].data(), d,
                      n, src, heads, head_dim, -1, ws.da.data() + static_cast<std::size_t>(r) * d, d, ws.scores.data());
        }
        l.cross_attn.out.forward(ws.da.data(), rows, ws.dx.data(), true);

        l.ffn_norm.apply(ws.dx.data(), rows, ws.dh.data());
        l.fc1.forward(ws.dh.data(), rows, ws.dffn.data());
        gelu(ws.dffn.data(), static_cast<std::size_t>(rows) * l.fc1.out());
        l.fc2.forward(ws.dffn.data(), rows, ws.dx.data(), true);
    }
    // Advanced once, after all layers have stored their rows, since each layer writes at the same
    // offset.
    ws.cached = past + rows;
    // Only the rows asked for go through the final norm and the vocabulary.
    ws.logits.resize(want.size() * static_cast<std::size_t>(c.vocab_size));
    // Entries of `want` are row indices within this call's tokens, from 0 to rows - 1, not
    // positions in the sequence. Logits follow the order of `want`, and an empty `want` only
    // extends the caches, which suits a prompt whose scores aren't needed. Each row is normalised
    // into the first row of ws.dh, which is free by now.
    for (std::size_t i = 0; i < want.size(); ++i) {
        const int r = want[i];
        w.decoder_norm.apply(ws.dx.data() + static_cast<std::size_t>(r) * d, 1, ws.dh.data());
        w.logits.forward(ws.dh.data(), 1, ws.logits.data() + i * c.vocab_size);
    }
    return {};
}

}  // namespace sotto::whisper

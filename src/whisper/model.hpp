#pragma once
// The weights of one Whisper checkpoint in the kernels' layout, and the forward
// passes of its encoder and decoder. Weights are loaded once and never change;
// every pass computes in a Workspace, which belongs to whoever holds the engine's
// compute slot (one decoding of one window at a time), so sessions add no compute
// buffers of their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "whisper/linear.hpp"
#include "whisper/model_config.hpp"
#include "whisper/safetensors.hpp"

namespace sotto::whisper {

struct LayerNorm {
    std::vector<float> weight, bias;
    // y[r] = LN(x[r]) for `rows` rows of width weight.size().
    void apply(const float* x, int rows, float* y) const;
};

struct Attention {
    Linear q, k, v, out;  // k has no bias
};

struct EncoderLayer {
    LayerNorm attn_norm;
    Attention attn;
    LayerNorm ffn_norm;
    Linear fc1, fc2;
};

struct DecoderLayer {
    LayerNorm self_norm;
    Attention self_attn;
    LayerNorm cross_norm;
    Attention cross_attn;
    LayerNorm ffn_norm;
    Linear fc1, fc2;
};

struct Weights {
    ModelConfig config;
    Precision precision = Precision::F32;
    // Convolutions as products over [time][kernel][channel] rows.
    Linear conv1, conv2;
    std::vector<float> encoder_positions;  // [max_source_positions][d_model]
    std::vector<EncoderLayer> encoder;
    LayerNorm encoder_norm;
    // [vocab][d_model], for the decoder's input: in f32 for the f32 path, else in
    // bf16 (the top 16 bits of each float), which halves the largest table.
    std::vector<float> token_embedding;
    std::vector<std::uint16_t> token_embedding_bf16;
    // Row `token` of the embedding as floats.
    void embed(int token, float* out) const;
    std::vector<float> decoder_positions;  // [max_target_positions][d_model]
    std::vector<DecoderLayer> decoder;
    LayerNorm decoder_norm;
    Linear logits;  // the token embedding, tied
    std::size_t bytes() const;
};

// Reads and converts every tensor; shapes are checked against the config.
Result<std::shared_ptr<const Weights>> load_weights(const SafeTensors& file, const ModelConfig& config,
                                                    Precision precision);

// Buffers for one pass, sized for the model once.
struct Workspace {
    explicit Workspace(const ModelConfig& config);
    std::vector<float> mel_t;      // [3000][n_mels]
    std::vector<float> columns;    // im2col rows, [3000][3 * max(n_mels, d)]
    std::vector<float> conv_out;   // [3000][d]
    std::vector<float> x, h;       // [1500][d]
    std::vector<float> q, k, v, a; // [1500][d]
    std::vector<float> ffn;        // [1500][ffn]
    std::vector<float> scores;     // attention scores of one query block
    // The decoder's view of the window: cross-attention keys and values per layer.
    std::vector<std::vector<float>> cross_k, cross_v;  // [layers][1500][d]
    // The decoder's self-attention cache, [layers][max_target_positions][d].
    std::vector<std::vector<float>> self_k, self_v;
    int cached = 0;  // positions in the self-attention cache
    std::vector<float> dx, dh, dq, da, dffn, logits;
};

// Runs the encoder on one window's features ([n_mels][3000]) and fills the
// cross-attention keys and values of every decoder layer. Empties the
// self-attention cache.
void encode(const Weights& w, const float* mel, Workspace& ws);

// Feeds `tokens` at positions ws.cached.. to the decoder (extending the cache) and
// writes the logits of the rows listed in `want` (indices into `tokens`) to
// ws.logits, one row of vocab_size each. The encoder must have run for this window.
// Fails when the context would exceed max_target_positions.
Status decode(const Weights& w, std::span<const int> tokens, std::span<const int> want, Workspace& ws);

// Drops the self-attention cache from position `keep` on.
inline void truncate_cache(Workspace& ws, int keep) {
    if (keep < ws.cached) ws.cached = keep;
}

}  // namespace sotto::whisper

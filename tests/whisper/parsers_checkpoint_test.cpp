// The real openai/whisper-tiny files from the Hugging Face cache.

#include <gtest/gtest.h>

#include <cmath>

#include "whisper/model_config.hpp"
#include "whisper/safetensors.hpp"
#include "parsers_checkpoint.hpp"

namespace sotto::whisper {
namespace {

class WhisperTinyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::cached_snapshot("openai", "whisper-tiny");
        if (!dir) GTEST_SKIP() << "openai/whisper-tiny is not in the Hugging Face cache";
        dir_ = *dir;
    }
    std::filesystem::path dir_;
};

TEST_F(WhisperTinyFiles, ConfigurationOfTheTinyModel) {
    auto c = read_model_config(dir_ / "config.json");
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->num_mel_bins, 80);
    EXPECT_EQ(c->d_model, 384);
    EXPECT_EQ(c->encoder_layers, 4);
    EXPECT_EQ(c->decoder_layers, 4);
    EXPECT_EQ(c->encoder_attention_heads, 6);
    EXPECT_EQ(c->decoder_ffn_dim, 1536);
    EXPECT_EQ(c->vocab_size, 51865);
    EXPECT_EQ(c->max_source_positions, 1500);
    EXPECT_EQ(c->max_target_positions, 448);

    auto g = read_generation_config(dir_ / "generation_config.json");
    ASSERT_TRUE(g.ok()) << g.error().full();
    EXPECT_TRUE(g->is_multilingual);
    EXPECT_EQ(g->no_timestamps_token_id, 50363);
    EXPECT_EQ(g->lang_to_id.at("<|en|>"), 50259);
    EXPECT_EQ(g->lang_to_id.size(), 99u);
    EXPECT_EQ(g->begin_suppress_tokens, (std::vector<int>{220, 50257}));
    EXPECT_EQ(g->max_length, 448);
}

TEST_F(WhisperTinyFiles, WeightsMatchTheConfiguration) {
    auto st = SafeTensors::open(dir_ / "model.safetensors");
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(st->tensors().size(), 167u);
    const auto* conv = st->find("model.encoder.conv1.weight");
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->shape, (std::vector<std::int64_t>{384, 80, 3}));
    EXPECT_EQ(conv->dtype, DType::F32);

    const std::int64_t shape[] = {51865, 384};
    auto emb = st->read_f32("model.decoder.embed_tokens.weight", shape);
    ASSERT_TRUE(emb.ok()) << emb.error().full();
    double sum_sq = 0;
    bool finite = true;
    for (float v : *emb) {
        finite = finite && std::isfinite(v);
        sum_sq += double{v} * v;
    }
    EXPECT_TRUE(finite);
    // Trained embeddings: neither zero pages nor garbage.
    const double rms = std::sqrt(sum_sq / static_cast<double>(emb->size()));
    EXPECT_GT(rms, 1e-3);
    EXPECT_LT(rms, 10.0);
}

}  // namespace
}  // namespace sotto::whisper

// The real openai/whisper-tiny files from the Hugging Face cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "whisper/model_config.hpp"
#include "whisper/safetensors.hpp"
#include "whisper/tokenizer.hpp"
#include "support/test_support.hpp"
#include "parsers_checkpoint.hpp"

namespace sotto::whisper {
namespace {

// Finds the cached snapshot before each test that uses it, without downloading anything.
class WhisperTinyFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = test::cached_snapshot("openai", "whisper-tiny");
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on dir_
        // being set.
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
    // The count catches entries lost or added beside the one looked up above.
    EXPECT_EQ(g->lang_to_id.size(), 99u);
    EXPECT_EQ(g->begin_suppress_tokens, (std::vector<int>{220, 50257}));
    EXPECT_EQ(g->max_length, 448);
}

// The larger multilingual checkpoints, where the cache has them.
TEST(WhisperCheckpoints, DimensionsOfEachSize) {
    // `layers` stands for both the encoder and the decoder, which are equally deep in these three
    // sizes, and `heads` is compared with the encoder's count.
    const struct {
        const char* name;
        int d_model, layers, heads;
    } sizes[] = {{"whisper-tiny", 384, 4, 6}, {"whisper-base", 512, 6, 8}, {"whisper-small", 768, 12, 12}};
    int seen = 0;
    for (const auto& m : sizes) {
        const auto dir = test::cached_snapshot("openai", m.name);
        // A size missing from the cache is passed over; the test is skipped as a whole only if
        // none was found.
        if (!dir) continue;
        ++seen;
        auto c = read_model_config(*dir / "config.json");
        ASSERT_TRUE(c.ok()) << c.error().full();
        EXPECT_EQ(c->d_model, m.d_model) << m.name;
        EXPECT_EQ(c->encoder_layers, m.layers) << m.name;
        EXPECT_EQ(c->decoder_layers, m.layers) << m.name;
        EXPECT_EQ(c->encoder_attention_heads, m.heads) << m.name;
        EXPECT_EQ(c->encoder_ffn_dim, 4 * m.d_model) << m.name;
        auto st = SafeTensors::open(*dir / "model.safetensors");
        ASSERT_TRUE(st.ok()) << st.error().full();
        // Ties the weights to the configuration through one matrix. Its shape is outputs by
        // inputs, so for whisper-tiny it is 4 * 384 = 1536 by 384.
        const auto* fc1 = st->find("model.encoder.layers.0.fc1.weight");
        ASSERT_NE(fc1, nullptr) << m.name;
        EXPECT_EQ(fc1->shape, (std::vector<std::int64_t>{4 * m.d_model, m.d_model})) << m.name;
        // Layers count from 0, so the last of tiny's 4 is layer 3. Finding its final norm shows
        // that the file reaches the depth the configuration gives.
        const auto* last = st->find(fmt::format("model.decoder.layers.{}.final_layer_norm.weight", m.layers - 1));
        EXPECT_NE(last, nullptr) << m.name;
    }
    if (seen == 0) GTEST_SKIP() << "no Whisper checkpoint in the Hugging Face cache";
}

TEST_F(WhisperTinyFiles, WeightsMatchTheConfiguration) {
    auto st = SafeTensors::open(dir_ / "model.safetensors");
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(st->tensors().size(), 167u);
    const auto* conv = st->find("model.encoder.conv1.weight");
    ASSERT_NE(conv, nullptr);
    // Output channels, input channels, kernel width: d_model 384, 80 mel bins and 3 frames.
    EXPECT_EQ(conv->shape, (std::vector<std::int64_t>{384, 80, 3}));
    EXPECT_EQ(conv->dtype, DType::F32);

    // One row of d_model values for each of the 51865 vocabulary entries; read_f32 refuses a
    // tensor whose shape differs from the one passed.
    const std::int64_t shape[] = {51865, 384};
    auto emb = st->read_f32("model.decoder.embed_tokens.weight", shape);
    ASSERT_TRUE(emb.ok()) << emb.error().full();
    double sum_sq = 0;
    // Collected over the whole table and checked once afterwards, so a bad table gives one failure
    // and not millions.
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


// A text and its token ids, used in both directions.
struct FixtureCase {
    std::string text;
    std::vector<int> ids;
};

// Ids the reference tokenizers give (tests/whisper/make_tokenizer_fixture.py).
std::vector<FixtureCase> reference_ids() {
    std::ifstream in(SOTTO_SOURCE_DIR "/tests/whisper/data/tokenizer_ids.json");
    // A missing or broken fixture file makes parse() throw, which fails the test instead of
    // skipping it.
    const auto doc = nlohmann::json::parse(in);
    std::vector<FixtureCase> out;
    for (const auto& c : doc.at("cases")) out.push_back({c.at("text"), c.at("ids")});
    return out;
}

// Encoding must give the reference ids, and decoding those ids must give back the exact text. The
// function returns void because ASSERT macros need that; a failed one leaves this helper but not
// the calling test.
void expect_reference_ids(const Tokenizer& t) {
    const auto cases = reference_ids();
    // Without this an empty list would pass, as the loop would check nothing.
    ASSERT_GT(cases.size(), 10u);
    for (const auto& c : cases) {
        EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
        EXPECT_EQ(t.decode(c.ids), c.text);
    }
}

TEST_F(WhisperTinyFiles, TokenizerMatchesTheReference) {
    auto t = Tokenizer::load(dir_);
    ASSERT_TRUE(t.ok()) << t.error().full();
    EXPECT_EQ(t->size(), 51865);
    const auto& s = t->special();
    EXPECT_EQ(s.eot, 50257);
    EXPECT_EQ(s.sot, 50258);
    EXPECT_EQ(s.translate, 50358);
    EXPECT_EQ(s.transcribe, 50359);
    EXPECT_EQ(s.sot_prev, 50361);
    EXPECT_EQ(s.no_speech, 50362);
    EXPECT_EQ(s.no_timestamps, 50363);
    EXPECT_EQ(s.timestamp_begin, 50364);
    EXPECT_EQ(t->id_of("\u0120"), 220);  // the space token the decoder suppresses first
    // front() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(s.language_codes.empty());
    EXPECT_EQ(s.language_codes.front(), "en");
    EXPECT_EQ(s.languages.at("zh"), 50260);

    // The languages are exactly the generation configuration's, in id order.
    auto g = read_generation_config(dir_ / "generation_config.json");
    ASSERT_TRUE(g.ok()) << g.error().full();
    std::vector<std::pair<int, std::string>> from_config;
    // Strips the "<|" and "|>" marks: "<|en|>" has 6 characters, so substr(2, 2) gives "en". The
    // id comes first in the pair so that the sort below orders by id.
    for (const auto& [token, id] : g->lang_to_id) from_config.emplace_back(id, token.substr(2, token.size() - 4));
    std::sort(from_config.begin(), from_config.end());
    std::vector<std::string> codes;
    for (const auto& [id, code] : from_config) codes.push_back(code);
    EXPECT_EQ(s.language_codes, codes);

    expect_reference_ids(*t);

    // A character split over two tokens: the first alone gives nothing, not half of it.
    const auto ids = t->encode("\xF0\x9F\x91\x8D");  // thumbs up
    // With a single token there would be no split to test, and the prefix below would be empty and
    // decode to "" for the wrong reason.
    ASSERT_GE(ids.size(), 2u);
    // Without its last token the sequence ends inside the four-byte UTF-8 character, and decode
    // must hold the incomplete bytes back.
    EXPECT_EQ(t->decode(std::span(ids).first(ids.size() - 1)), "");
    EXPECT_EQ(t->decode(ids), "\xF0\x9F\x91\x8D");
}

// The same tokenizer from tokenizer.json alone, and from the three smaller files alone.
TEST_F(WhisperTinyFiles, EitherSetOfFilesGivesTheSameTokenizer) {
    // The complete folder gives the values that both partial sets are compared with.
    auto full = Tokenizer::load(dir_);
    ASSERT_TRUE(full.ok()) << full.error().full();
    const std::vector<std::vector<std::string>> sets = {{"tokenizer.json"}, {"vocab.json", "merges.txt", "added_tokens.json"}};
    for (const auto& files : sets) {
        // A folder per set, so that the second load cannot find the tokenizer.json copied for the
        // first.
        test::TempDir dir;
        for (const auto& f : files) std::filesystem::copy_file(dir_ / f, dir.path() / f);
        auto t = Tokenizer::load(dir.path());
        ASSERT_TRUE(t.ok()) << files.front() << ": " << t.error().full();
        EXPECT_EQ(t->size(), full->size());
        EXPECT_EQ(t->special().language_codes, full->special().language_codes);
        EXPECT_EQ(t->special().timestamp_begin, full->special().timestamp_begin);
        EXPECT_EQ(t->special().no_speech, full->special().no_speech);
        // Equal sizes and special ids would not show a wrong merge order, so the reference texts
        // are run again for each set.
        expect_reference_ids(*t);
    }
}

}  // namespace
}  // namespace sotto::whisper

/*
 * Writes small JSON files into a temporary folder and checks what read_model_config and
 * read_generation_config make of them. Good input must come back as the right field values, with
 * defaults where a key is absent; bad input must come back as an error whose text names the key or
 * the fault. The refusals are tables of text and expected message, run through one loop per
 * reader, and each round overwrites the same file name before reading it.
 */
#include "whisper/model_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/test_support.hpp"

namespace sotto::whisper {
namespace {

// The unnamed stream is closed at the end of its statement, so the text is on disk before the path
// is returned. An existing file of that name is replaced.
std::filesystem::path write(const test::TempDir& dir, const std::string& name, const std::string& text) {
    const auto path = dir.path() / name;
    std::ofstream(path) << text;
    return path;
}

// distil-large-v3's dimensions: two decoder layers under a 32-layer encoder, 128 bins.
constexpr const char* kDistil = R"({"num_mel_bins":128,"vocab_size":51866,"d_model":1280,
  "encoder_layers":32,"encoder_attention_heads":20,"encoder_ffn_dim":5120,
  "decoder_layers":2,"decoder_attention_heads":20,"decoder_ffn_dim":5120,
  "max_source_positions":1500,"max_target_positions":448,"activation_function":"gelu"})";

TEST(ModelConfig, ReadsTheDimensions) {
    test::TempDir dir;
    auto c = read_model_config(write(dir, "config.json", kDistil));
    // An assertion, not an expectation: the lines below read through `c`, which holds a value only
    // on success.
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->num_mel_bins, 128);
    EXPECT_EQ(c->vocab_size, 51866);
    EXPECT_EQ(c->d_model, 1280);
    EXPECT_EQ(c->encoder_layers, 32);
    EXPECT_EQ(c->decoder_layers, 2);
    EXPECT_EQ(c->decoder_attention_heads, 20);
    EXPECT_EQ(c->max_target_positions, 448);
}

TEST(ModelConfig, RefusesNonsense) {
    const std::string base = kDistil;
    // Gives kDistil with one value swapped. For ("d_model", "0") it finds "d_model":, takes
    // `start` just after the colon and `end` at the next comma, and puts 0 where 1280 stood.
    // `value` is pasted as raw JSON, so a string needs its own quotes. The key must be present:
    // otherwise `start` wraps round to 0 and the beginning of the text is replaced.
    auto with = [&](const std::string& key, const std::string& value) {
        const auto at = base.find("\"" + key + "\":");
        const auto start = base.find(':', at) + 1;
        const auto end = base.find_first_of(",}", start);
        return base.substr(0, start) + value + base.substr(end);
    };
    // 1281 leaves 1 when divided by 20 heads, and 1280 leaves 6 when divided by 7. 16384 does not
    // divide by 20 either, so its message also fixes that the range is reported before the heads.
    // 4294967296 is 2^32, which would become 0 if cut to 32 bits. A null counts as a missing key.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"[1]", "not a JSON object"},
        {"{\"d_model\":", "not valid JSON"},
        {with("d_model", "0"), "'d_model' is 0"},
        {with("d_model", "16384"), "'d_model' is 16384"},
        {with("d_model", "1281"), "not divisible by 20 encoder heads"},
        {with("decoder_attention_heads", "7"), "not divisible by 7 decoder heads"},
        {with("encoder_layers", "65"), "'encoder_layers' is 65"},
        {with("decoder_layers", "-1"), "'decoder_layers' is -1"},
        {with("vocab_size", "1000001"), "'vocab_size'"},
        {with("vocab_size", "4294967296"), "'vocab_size' is not an integer"},
        {with("encoder_ffn_dim", "5120.5"), "'encoder_ffn_dim' is not an integer"},
        {with("decoder_ffn_dim", "\"5120\""), "'decoder_ffn_dim' is not an integer"},
        {with("num_mel_bins", "81"), "'num_mel_bins' is 81"},
        {with("max_source_positions", "100001"), "'max_source_positions'"},
        {with("d_model", "null"), "'d_model' is missing"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const auto path = write(dir, "config.json", c.text);
        auto r = read_model_config(path);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
        // Whatever the fault, the error must also say which file it came from.
        EXPECT_NE(r.error().full().find(path.string()), std::string::npos) << r.error().full();
    }
    EXPECT_FALSE(read_model_config(dir.path() / "absent.json").ok());
}

TEST(GenerationConfig, ReadsDecodingRulesAndKeepsDefaults) {
    test::TempDir dir;
    // The last two keys have no expectation below; they show that extra entries, even with a null
    // inside, do not make the read fail.
    auto g = read_generation_config(write(dir, "generation_config.json", R"({
        "begin_suppress_tokens": [220, 50256], "suppress_tokens": [1, 2, 7],
        "max_length": 224, "no_timestamps_token_id": 50362, "is_multilingual": false,
        "forced_decoder_ids": [[1, null]], "alignment_heads": [[1, 0]]})"));
    ASSERT_TRUE(g.ok()) << g.error().full();
    EXPECT_EQ(g->begin_suppress_tokens, (std::vector<int>{220, 50256}));
    EXPECT_EQ(g->suppress_tokens, (std::vector<int>{1, 2, 7}));
    EXPECT_EQ(g->max_length, 224);
    EXPECT_EQ(g->no_timestamps_token_id, 50362);
    EXPECT_FALSE(g->is_multilingual);
    // lang_to_id is absent from the text, which gives an empty map and not an error.
    EXPECT_TRUE(g->lang_to_id.empty());

    // An empty object is valid: max_length falls back to 448, and the optional token id stays
    // unset, so a caller can tell it from a real id.
    auto bare = read_generation_config(write(dir, "generation_config.json", "{}"));
    ASSERT_TRUE(bare.ok()) << bare.error().full();
    EXPECT_EQ(bare->max_length, 448);
    EXPECT_FALSE(bare->no_timestamps_token_id.has_value());

    // Types are not converted: "220" is no token id and 1 is no boolean. A list is refused for a
    // single bad element, as in [1, -2].
    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {R"({"suppress_tokens": 5})", "'suppress_tokens' is not an array"},
        {R"({"suppress_tokens": [1, -2]})", "'suppress_tokens' holds"},
        {R"({"begin_suppress_tokens": ["220"]})", "'begin_suppress_tokens' holds"},
        {R"({"lang_to_id": {"<|en|>": "50259"}})", "'<|en|>' is not a token id"},
        {R"({"lang_to_id": [1]})", "'lang_to_id' is not an object"},
        {R"({"is_multilingual": 1})", "'is_multilingual' is not a boolean"},
        {R"({"max_length": 0})", "'max_length' is 0"},
        {R"({"no_timestamps_token_id": 1.5})", "'no_timestamps_token_id'"},
    };
    for (const auto& c : refused) {
        auto r = read_generation_config(write(dir, "generation_config.json", c.text));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_NE(r.error().full().find(c.message), std::string::npos) << r.error().full();
    }
}

}  // namespace
}  // namespace sotto::whisper

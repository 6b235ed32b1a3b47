// The describing files of other members of the family load with their own
// dimensions and special tokens: large-v3-turbo has 128 mel bins, 4 decoder layers,
// one more language (Cantonese) and so every control token one id later. Only the
// small files are fetched (the weights are 1.6 GB).

#include <gtest/gtest.h>

#include "hub/hub.hpp"
#include "whisper/languages.hpp"
#include "whisper/model_config.hpp"
#include "whisper/tokenizer.hpp"

namespace sotto::whisper {
namespace {

std::optional<std::filesystem::path> describing_files(const std::string& repo) {
    std::vector<hub::FileRequest> files;
    for (const auto& f : checkpoint_files())
        if (std::string_view(f.name) != "model.safetensors") files.push_back({f.name, f.required});
    auto dir = hub::snapshot_download(repo, files, hub::HubOptions::from_environment());
    if (!dir) return std::nullopt;
    return *dir;
}

TEST(WhisperCheckpoints, LargeV3TurboReadsItsOwnDimensionsAndTokens) {
    auto dir = describing_files("openai/whisper-large-v3-turbo");
    if (!dir) GTEST_SKIP() << "openai/whisper-large-v3-turbo is not available";
    auto config = read_model_config(*dir / "config.json");
    ASSERT_TRUE(config) << config.error().full();
    EXPECT_EQ(config->num_mel_bins, 128);
    EXPECT_EQ(config->d_model, 1280);
    EXPECT_EQ(config->encoder_layers, 32);
    EXPECT_EQ(config->decoder_layers, 4);
    EXPECT_EQ(config->vocab_size, 51866);
    auto generation = read_generation_config(*dir / "generation_config.json");
    ASSERT_TRUE(generation) << generation.error().full();
    auto tokenizer = Tokenizer::load(*dir);
    ASSERT_TRUE(tokenizer) << tokenizer.error().full();
    const auto& sp = tokenizer->special();
    EXPECT_EQ(sp.eot, 50257);
    EXPECT_EQ(sp.sot, 50258);
    EXPECT_EQ(sp.translate, 50359);
    EXPECT_EQ(sp.transcribe, 50360);
    EXPECT_EQ(sp.no_timestamps, 50364);
    EXPECT_EQ(sp.timestamp_begin, 50365);
    EXPECT_EQ(sp.language_codes.size(), 100u);
    ASSERT_TRUE(sp.languages.count("yue"));
    EXPECT_EQ(generation->no_timestamps_token_id, sp.no_timestamps);
    // Cantonese is asked for as Cantonese where the model has it.
    EXPECT_EQ(choose_language("yue", sp.language_codes).code, "yue");
    EXPECT_LE(tokenizer->size(), config->vocab_size);
}

}  // namespace
}  // namespace sotto::whisper

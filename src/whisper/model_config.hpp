#pragma once
// What a Whisper checkpoint folder says about itself: its dimensions (config.json),
// its decoding rules (generation_config.json) and its special tokens (from the
// tokenizer's own files: ids differ between versions, so none is hard-coded).

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "whisper/checkpoint_files.hpp"

namespace sotto::whisper {

struct ModelConfig {
    int num_mel_bins = 80;
    int vocab_size = 0;
    int d_model = 0;
    int encoder_layers = 0;
    int encoder_attention_heads = 0;
    int encoder_ffn_dim = 0;
    int decoder_layers = 0;
    int decoder_attention_heads = 0;
    int decoder_ffn_dim = 0;
    int max_source_positions = 1500;   // encoder frames per 30 s window
    int max_target_positions = 448;    // decoder context
};

// Reads config.json; every dimension is checked for sense (positive, heads dividing
// d_model, sizes within bounds that keep allocations sane).
Result<ModelConfig> read_model_config(const std::filesystem::path& file);

struct GenerationConfig {
    std::vector<int> suppress_tokens;
    std::vector<int> begin_suppress_tokens;
    std::map<std::string, int> lang_to_id;   // "<|en|>" -> 50259; empty for .en models
    int max_length = 448;
    bool is_multilingual = false;
    std::optional<int> no_timestamps_token_id;
};

// Reads generation_config.json (absent keys keep the defaults above).
Result<GenerationConfig> read_generation_config(const std::filesystem::path& file);

}  // namespace sotto::whisper

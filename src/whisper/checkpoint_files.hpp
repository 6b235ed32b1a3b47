#pragma once
// The files a Whisper checkpoint folder is read from (what a download must fetch);
// the optional ones are used when a repository has them. Header-only, so that the
// program can tell whether a model is in the cache without the recogniser itself.

#include <span>

namespace sotto::whisper {

struct CheckpointFile {
    const char* name;
    bool required;
};

inline std::span<const CheckpointFile> checkpoint_files() {
    static constexpr CheckpointFile kFiles[] = {
        {"config.json", true},
        {"generation_config.json", true},
        {"model.safetensors", true},
        {"vocab.json", true},
        {"merges.txt", true},
        {"added_tokens.json", true},
        {"tokenizer.json", false},
        {"preprocessor_config.json", false},
        {"normalizer.json", false},
        {"special_tokens_map.json", false},
        {"tokenizer_config.json", false},
    };
    return kFiles;
}

}  // namespace sotto::whisper

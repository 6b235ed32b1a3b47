#pragma once
// The byte-level BPE tokenizer of a Whisper checkpoint: vocab.json + merges.txt (or
// tokenizer.json) and added_tokens.json. Immutable once loaded, shared by every
// session. Every file is checked before use: ids in range, no duplicate ids, tokens
// that decode to bytes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace sotto::whisper {

struct SpecialTokens {
    int eot = -1;               // <|endoftext|>
    int sot = -1;               // <|startoftranscript|>
    int translate = -1;         // <|translate|>       (-1 for .en models)
    int transcribe = -1;        // <|transcribe|>      (-1 for .en models)
    int sot_prev = -1;          // <|startofprev|>
    int no_speech = -1;         // <|nospeech|> or <|nocaptions|>
    int no_timestamps = -1;     // <|notimestamps|>
    int timestamp_begin = -1;   // <|0.00|>: the first of the timestamp tokens
    std::unordered_map<std::string, int> languages;  // "en" -> id of <|en|>, in vocabulary order
    std::vector<std::string> language_codes;        // the codes in id order
};

// The texts of a tokenizer's files, for loading without a folder (the fuzzer). Either
// vocab_json and merges_txt, or tokenizer_json, must be given.
struct TokenizerFiles {
    std::optional<std::string> vocab_json;
    std::optional<std::string> merges_txt;
    std::optional<std::string> tokenizer_json;
    std::optional<std::string> added_tokens_json;
};

class Tokenizer {
public:
    // Loads from a checkpoint folder: vocab.json + merges.txt when both are there,
    // else tokenizer.json; added_tokens.json, else tokenizer.json's added tokens.
    static Result<Tokenizer> load(const std::filesystem::path& dir);
    static Result<Tokenizer> load(const TokenizerFiles& files);

    // UTF-8 text of `ids`; ids at or above eot (special and timestamp tokens) are
    // skipped. Invalid UTF-8 from a cut byte sequence is dropped, never emitted.
    std::string decode(std::span<const int> ids) const;
    // The bytes of one ordinary token (empty for special ones).
    std::string token_bytes(int id) const;
    // Byte-level BPE encoding of ordinary text (for prompts): a control token's text
    // such as "<|en|>" in it is encoded as the characters it is made of.
    std::vector<int> encode(std::string_view text) const;
    std::optional<int> id_of(std::string_view token) const;  // exact token text, e.g. "<|zh|>"
    const SpecialTokens& special() const;
    int size() const;  // ids 0 .. size()-1

private:
    struct Data;
    std::shared_ptr<const Data> data_;
};

}  // namespace sotto::whisper

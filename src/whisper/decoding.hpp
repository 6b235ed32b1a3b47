#pragma once
// The decoding of one 30 s window, with the reference's rules: the start sequence
// (start of transcript, language, task, no timestamps) after an optional prompt,
// the suppressed tokens, greedy decoding at temperature 0 and the fallback to
// higher temperatures when the text compresses too well (a loop) or is too
// unlikely, and the no-speech rule. Runs in a Workspace whose encoder pass for the
// window is done; the caller holds the compute slot.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "whisper/model.hpp"
#include "whisper/model_config.hpp"
#include "whisper/tokenizer.hpp"

namespace sotto::whisper {

struct DecodeOptions {
    std::vector<int> prompt;     // ordinary tokens given as previous text (after <|startofprev|>)
    int language = -1;           // a language token; -1: none (English-only models) or detected first
    bool fallback = true;        // retry at higher temperatures; false: one greedy pass
    int max_tokens = 224;        // sampled tokens per window (half the decoder context)
    // Raw logits of each step (before any rule), for checks against the reference.
    std::function<void(int step, std::span<const float> logits)> on_logits;
};

struct DecodeResult {
    std::vector<int> tokens;        // the text tokens, without the end of text
    std::string text;
    double avg_logprob = 0;
    double no_speech_prob = 0;
    double compression_ratio = 0;
    double temperature = 0;
    int language = -1;              // the language token used
    bool looped = false;            // stopped by the repetition guard
    bool no_speech = false;         // the no-speech rule dropped the text

    // The reference's tests of one pass: a loop (the guard stopped it, or the text
    // compresses too well), too unlikely a text, and silence (no speech likely and
    // the text unlikely).
    bool loops() const;
    bool unsure() const;
    bool silent() const;
    // A pass the full rule keeps as it is, with no retry and nothing dropped.
    bool stands() const { return !loops() && !unsure() && !silent(); }
};

// The ratio of the text's length to its zlib-compressed length.
double compression_ratio(const std::string& text);

class WindowDecoder {
public:
    WindowDecoder(const Weights& weights, const Tokenizer& tokenizer, const GenerationConfig& generation);

    // The most likely language token for the window (multilingual models only).
    Result<int> detect_language(Workspace& ws) const;
    // One pass at `temperature` (0: greedy).
    Result<DecodeResult> decode(Workspace& ws, const DecodeOptions& options, double temperature) const;
    // The reference's full rule: greedy, then higher temperatures while the result
    // needs it, then the no-speech rule.
    Result<DecodeResult> transcribe(Workspace& ws, const DecodeOptions& options) const;

    bool multilingual() const { return multilingual_; }

private:
    std::vector<int> start_sequence(int language) const;

    const Weights& weights_;
    const Tokenizer& tokenizer_;
    std::vector<int> suppress_;        // always
    std::vector<int> begin_suppress_;  // at the first sampled token
    std::vector<int> language_tokens_;
    bool multilingual_ = false;
};

}  // namespace sotto::whisper

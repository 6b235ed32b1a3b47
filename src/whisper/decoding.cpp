/*
 * Turns the encoder's view of one window into text, token by token. transcribe() settles the
 * language, then runs decode() at rising temperatures until a pass is silence or is neither a loop
 * nor unlikely. decode() feeds the prompt and start sequence at once, then masks, picks and feeds
 * back one token per step, and leaves the scores that loops(), unsure() and silent() judge. The
 * passes share the Workspace's cache and logits, so each empties the cache first, and the encoder
 * must already have run for the window.
 */
#include "whisper/decoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace sotto::whisper {

namespace {

constexpr double kCompressionRatioThreshold = 2.4;
// A mean natural log probability per token: -1.0 is a geometric mean probability of about 0.37.
constexpr double kLogprobThreshold = -1.0;
constexpr double kNoSpeechThreshold = 0.6;
constexpr double kTemperatures[] = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
// Minus infinity becomes probability 0 under exp, so a masked token adds nothing to a sum and
// cannot be sampled.
constexpr float kMasked = -std::numeric_limits<float>::infinity();

// log softmax of one row, in double for the sums.
double log_sum_exp(std::span<const float> x) {
    // Taking the maximum out keeps exp at or below 1, so large logits cannot overflow. The row
    // needs at least one finite value.
    float m = kMasked;
    for (float v : x) m = std::max(m, v);
    double s = 0;
    for (float v : x) s += std::exp(static_cast<double>(v) - m);
    return m + std::log(s);
}

// A loop of repeated tokens at the end: a pattern of 1..16 tokens repeated at
// least three times, covering at least 20 tokens (a run of one token: 20 times).
// Returns where the repetition began, or -1.
int repetition_start(const std::vector<int>& t) {
    const int n = static_cast<int>(t.size());
    for (int len = 1; len <= 16; ++len) {
        // Rounds 20 / len up, but not below 3: a pattern of 1 token needs 20 repeats, one of 3
        // needs 7 (21 tokens), one of 16 needs 3 (48 tokens).
        const int min_repeats = std::max(3, (20 + len - 1) / len);
        if (n < len * min_repeats) continue;
        int repeats = 1;
        while ((repeats + 1) * len <= n) {
            bool same = true;
            // Compares the last pattern with the one `repeats` patterns earlier, from the back.
            // The while condition keeps the lowest index, n - (repeats + 1) * len, at 0 or above.
            for (int i = 0; i < len && same; ++i) same = t[n - 1 - i] == t[n - 1 - i - repeats * len];
            if (!same) break;
            ++repeats;
        }
        // With 5 other tokens and then one token 20 times, n is 25 and the result is 25 - 20 + 1 =
        // 6: the 5 tokens and one copy stay.
        if (repeats >= min_repeats) return n - repeats * len + len;  // keep the first occurrence
    }
    return -1;
}

}  // namespace

bool DecodeResult::loops() const { return looped || compression_ratio > kCompressionRatioThreshold; }
bool DecodeResult::unsure() const { return avg_logprob < kLogprobThreshold; }
// A high no-speech probability alone drops nothing: text the model is confident of is kept.
bool DecodeResult::silent() const { return no_speech_prob > kNoSpeechThreshold && unsure(); }

double compression_ratio(const std::string& text) {
    if (text.empty()) return 0;
    uLongf size = compressBound(text.size());
    std::vector<Bytef> out(size);
    // A failure gives 0, as empty text does, which does not count as a loop.
    if (compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size()) != Z_OK) return 0;
    return static_cast<double>(text.size()) / static_cast<double>(size);
}

// Keeps references to the weights and the tokenizer, so both must outlive the decoder.
WindowDecoder::WindowDecoder(const Weights& weights, const Tokenizer& tokenizer, const GenerationConfig& generation)
    : weights_(weights), tokenizer_(tokenizer) {
    const auto& sp = tokenizer.special();
    // English-only checkpoints still list the language and task tokens in their
    // vocabulary (one id lower), but were trained without them. Their generation
    // config says so; older folders without the key are told by the vocabulary
    // size, as the reference does.
    multilingual_ = !sp.languages.empty() && sp.transcribe >= 0 &&
                    (generation.is_multilingual || weights.config.vocab_size >= 51865);
    suppress_ = generation.suppress_tokens;
    for (int t : {sp.sot, sp.sot_prev, sp.translate, sp.transcribe, sp.no_speech})
        if (t >= 0) suppress_.push_back(t);
    begin_suppress_ = generation.begin_suppress_tokens;
    // Without a configured list, a lone space and the end of text are barred as the first token,
    // so a pass cannot end before it has produced something.
    if (begin_suppress_.empty()) {
        if (auto space = tokenizer.id_of("Ġ")) begin_suppress_.push_back(*space);
        begin_suppress_.push_back(sp.eot);
    }
    const int vocab = weights.config.vocab_size;
    // These ids index the logits without a further check, so any outside the vocabulary must go
    // here.
    auto outside_vocab = [vocab](int t) { return t < 0 || t >= vocab; };
    std::erase_if(suppress_, outside_vocab);
    std::erase_if(begin_suppress_, outside_vocab);
    for (const auto& code : sp.language_codes) language_tokens_.push_back(sp.languages.at(code));
}

std::vector<int> WindowDecoder::start_sequence(int language) const {
    const auto& sp = tokenizer_.special();
    std::vector<int> seq{sp.sot};
    if (multilingual_) {
        // A multilingual model needs some language token here; English stands in when none was
        // given or detected.
        seq.push_back(language >= 0 ? language : sp.languages.at("en"));
        seq.push_back(sp.transcribe);
    }
    seq.push_back(sp.no_timestamps);
    return seq;
}

Result<int> WindowDecoder::detect_language(Workspace& ws) const {
    if (!multilingual_ || language_tokens_.empty()) return Error("the model knows only one language");
    const int sot = tokenizer_.special().sot;
    const int want = 0;
    // The question is put to an empty cache: start of transcript alone, whose next-token logits
    // rank the languages. decode() empties the cache again, so this token does not leak into the
    // text.
    truncate_cache(ws, 0);
    auto st = sotto::whisper::decode(weights_, std::span<const int>(&sot, 1), std::span<const int>(&want, 1), ws);
    if (!st) return st.error();
    int best = language_tokens_.front();
    for (int t : language_tokens_)
        if (ws.logits[t] > ws.logits[best]) best = t;
    return best;
}

Result<DecodeResult> WindowDecoder::decode(Workspace& ws, const DecodeOptions& options, double temperature) const {
    const auto& sp = tokenizer_.special();
    const int vocab = weights_.config.vocab_size;
    DecodeResult r;
    r.temperature = temperature;
    r.language = options.language;

    std::vector<int> initial;
    if (!options.prompt.empty() && sp.sot_prev >= 0) {
        initial.push_back(sp.sot_prev);
        // Keeps the end of a long prompt, the part nearest to the new text. With a context of 448
        // positions that is at most 223 tokens.
        const std::size_t keep = std::min<std::size_t>(options.prompt.size(), weights_.config.max_target_positions / 2 - 1);
        initial.insert(initial.end(), options.prompt.end() - static_cast<std::ptrdiff_t>(keep), options.prompt.end());
    }
    const int sot_index = static_cast<int>(initial.size());
    const auto start = start_sequence(options.language);
    initial.insert(initial.end(), start.begin(), start.end());
    // Prompt, start sequence and sampled tokens share the context: 448 positions less 1 + 223 + 4
    // leaves 220, below the default limit of 224.
    const int max_tokens =
        std::min(options.max_tokens, weights_.config.max_target_positions - static_cast<int>(initial.size()));

    truncate_cache(ws, 0);
    // Asks for two rows of logits: row 0 after start of transcript, for the no-speech probability,
    // and row 1 after the last start token, for the first text token.
    const int want[2] = {sot_index, static_cast<int>(initial.size()) - 1};
    auto st = sotto::whisper::decode(weights_, initial, want, ws);
    if (!st) return st.error();
    {
        // The no-speech probability is read at the start of transcript.
        std::span<const float> first(ws.logits.data(), vocab);
        if (sp.no_speech >= 0) r.no_speech_prob = std::exp(first[sp.no_speech] - log_sum_exp(first));
    }
    // A copy, because the masks below change it and the next model call writes to ws.logits again.
    std::vector<float> logits(ws.logits.begin() + vocab, ws.logits.begin() + 2 * vocab);
    // The fixed seed makes a repeated pass over the same logits draw the same tokens.
    std::mt19937 rng(12345);
    double sum_logprob = 0;
    for (int step = 0;; ++step) {
        if (options.on_logits) options.on_logits(step, logits);
        for (int t : suppress_) logits[t] = kMasked;
        if (step == 0)
            for (int t : begin_suppress_) logits[t] = kMasked;
        int next = 0;
        if (temperature == 0) {
            next = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
        } else {
            std::vector<double> p(vocab);
            float m = *std::max_element(logits.begin(), logits.end());
            // The largest logit gets weight 1 and a masked one 0. A token 1.0 below the top weighs
            // e^-5 (0.007) at temperature 0.2 but e^-1 (0.37) at 1.0.
            for (int i = 0; i < vocab; ++i) p[i] = std::exp((logits[i] - m) / temperature);
            std::discrete_distribution<int> pick(p.begin(), p.end());
            next = pick(rng);
        }
        // Scored from the masked logits without the temperature, so that passes at different
        // temperatures can be compared. The end of text is scored too, as this comes before the
        // break.
        sum_logprob += logits[next] - log_sum_exp(logits);
        if (next == sp.eot) break;
        r.tokens.push_back(next);
        if (const int rep = repetition_start(r.tokens); rep >= 0) {
            r.tokens.resize(rep);
            r.looped = true;
            break;
        }
        if (static_cast<int>(r.tokens.size()) >= max_tokens) break;
        const int zero = 0;
        // Only the new token is fed; the earlier ones are in the cache. One row is asked for, so
        // the logits start at 0.
        st = sotto::whisper::decode(weights_, std::span<const int>(&next, 1), std::span<const int>(&zero, 1), ws);
        if (!st) return st.error();
        logits.assign(ws.logits.begin(), ws.logits.begin() + vocab);
    }
    // The extra 1 counts the end of text, and keeps the division defined when no token came before
    // it.
    r.avg_logprob = sum_logprob / static_cast<double>(r.tokens.size() + 1);
    r.text = tokenizer_.decode(r.tokens);
    r.compression_ratio = compression_ratio(r.text);
    return r;
}

Result<DecodeResult> WindowDecoder::transcribe(Workspace& ws, const DecodeOptions& options) const {
    DecodeOptions opts = options;
    // Detected once, so that all the temperatures decode in the same language.
    if (opts.language < 0 && multilingual_) {
        auto lang = detect_language(ws);
        if (!lang) return lang.take_error();
        opts.language = *lang;
    }
    // When no temperature gives a result that needs no retry, the best of the tries
    // is kept (the most likely one among those that do not loop), not the last: the
    // last is sampled at temperature 1 and reads as noise where greedy decoding
    // was merely unsure.
    std::optional<DecodeResult> best;
    // Not looping outranks likelihood; between two loops, or two passes without one, the higher
    // average wins.
    auto better = [](const DecodeResult& a, const DecodeResult& b) {
        if (a.loops() != b.loops()) return !a.loops();
        return a.avg_logprob > b.avg_logprob;
    };
    Result<DecodeResult> result = Error("no decoding pass ran");
    for (double t : kTemperatures) {
        result = decode(ws, opts, t);
        if (!result) return result;
        if (!opts.fallback) break;
        // Silence is dropped below, not retried.
        if (result->silent() || (!result->loops() && !result->unsure())) {
            // This pass is accepted, so the earlier tries are forgotten and cannot replace it
            // below.
            best.reset();
            break;
        }
        if (!best || better(*result, *best)) best = *result;
    }
    if (best) result = std::move(*best);
    // A silent pass ends the loop without entering `best`, so this applies to an accepted pass or
    // to the single pass without fallback. The scores stay for the caller.
    if (result->silent()) {
        result->no_speech = true;
        result->tokens.clear();
        result->text.clear();
    }
    return result;
}

}  // namespace sotto::whisper

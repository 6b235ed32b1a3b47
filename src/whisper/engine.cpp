/*
 * Runs dictation sessions over one loaded Whisper model: audio goes in as it is spoken, and
 * provisional and final text come out. After start(), feed() collects samples and commits a window
 * whenever enough wait, partial() decodes the uncommitted tail again, and finish() settles it. All
 * of these decode through decode_range(), which skips silence, computes the features and then
 * holds the compute slot while it uses the model. Sessions own their audio and text but share the
 * engine's weights, workspace and converters, so the engine must outlive them.
 */
#include "whisper/engine.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "whisper/decoding.hpp"
#include "whisper/features.hpp"
#include "whisper/languages.hpp"
#include "whisper/model.hpp"
#include "whisper/model_config.hpp"
#include "whisper/safetensors.hpp"
#include "whisper/tokenizer.hpp"
#include "whisper/vad.hpp"

namespace sotto::whisper {

namespace {

LogTarget logt("sotto::whisper");

// Lengths here are counts of samples, so they compare directly with positions in audio_.
constexpr std::size_t kSecond = kSampleRate;
// A window is decoded while the user speaks once this much audio waits; it is cut
// at the last pause in its second half, or at its end when there is none.
constexpr std::size_t kSegmentMax = 29 * kSecond;
// Must not be below kSegmentMax: commit_segment() takes a view of that many waiting samples
// without checking.
constexpr std::size_t kSegmentTrigger = kSegmentMax;
constexpr std::size_t kSegmentMin = 15 * kSecond;
// Multiplied before dividing, since 3 / 10 alone would be 0 in integers.
constexpr std::size_t kMinPause = kSecond * 3 / 10;
constexpr std::size_t kPartialEvery = kSecond;
constexpr std::size_t kTrailingMargin = kSecond;

std::string trim(std::string s) {
    const auto first = s.find_first_not_of(" \t\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\n");
    return s.substr(first, last - first + 1);
}

}  // namespace

// What the sessions share. The compute slot guards the workspace, and converters_mutex guards the
// script converters.
struct Engine::Impl {
    std::filesystem::path dir;
    ModelConfig config;
    GenerationConfig generation;
    Tokenizer tokenizer;
    std::shared_ptr<const Weights> weights;
    MelFrontEnd frontend;
    ComputeBudget budget;
    // Used only by the holder of the compute slot.
    Workspace workspace;
    // Refers to `weights` and `tokenizer` above. Members are destroyed in reverse order, so it
    // must stay declared after them.
    std::unique_ptr<WindowDecoder> decoder;
    VoiceGate gate;
    std::mutex converters_mutex;
    std::optional<ScriptConverter> to_simplified, to_traditional;

    Impl(ModelConfig c, GenerationConfig g, Tokenizer t, std::shared_ptr<const Weights> w, int threads)
        : config(c), generation(std::move(g)), tokenizer(std::move(t)), weights(std::move(w)),
          frontend(c.num_mel_bins), budget(threads), workspace(c) {
        // Built from the members, not from the parameters `t` and `w`, which have been moved from
        // by now.
        decoder = std::make_unique<WindowDecoder>(*weights, tokenizer, generation);
    }

    std::string convert(const std::string& text, Script script) {
        if (script == Script::Any || text.empty()) return text;
        // Held through the conversion as well as the opening, so sessions convert one at a time.
        std::lock_guard lock(converters_mutex);
        auto& slot = script == Script::Simplified ? to_simplified : to_traditional;
        // Opened at first use. After a failure the slot stays empty, so the text passes through
        // unconverted and the next call tries again.
        if (!slot) {
            auto c = ScriptConverter::open(script);
            if (!c) {
                logt->warn("{:#}", c.error());
                return text;
            }
            slot.emplace(std::move(*c));
        }
        return slot->convert(text);
    }
};

namespace {

class WhisperTranscriber final : public Transcriber {
public:
    WhisperTranscriber(Engine::Impl& e, std::uint32_t max_seconds) : e_(e), max_samples_(max_seconds * kSecond) {}

    Status start(std::string_view lang) override {
        // Starting over an open utterance discards its audio and text.
        abort();
        open_ = true;
        // An English-only model offers no language codes to choose from.
        choice_ = choose_language(lang, e_.decoder->multilingual() ? e_.tokenizer.special().language_codes
                                                                   : std::vector<std::string>{});
        // -1 leaves the language to be detected at the first decode that finds speech.
        language_ = -1;
        if (!choice_.code.empty()) {
            auto it = e_.tokenizer.special().languages.find(choice_.code);
            if (it != e_.tokenizer.special().languages.end()) language_ = it->second;
        }
        steer_.clear();
        // The leading space makes the first word encode as it would in the middle of a text.
        if (!choice_.prompt.empty()) steer_ = e_.tokenizer.encode(" " + choice_.prompt);
        return {};
    }

    Status feed(std::span<const std::int16_t> samples) override {
        if (!open_) return Error("no utterance started");
        // Audio past the limit is dropped without an error: with a limit of 60 s and 59.5 s held,
        // a chunk of 1 s adds its first half.
        const std::size_t room = max_samples_ > audio_.size() ? max_samples_ - audio_.size() : 0;
        samples = samples.first(std::min(samples.size(), room));
        std::vector<float> f;
        pcm16_to_float(samples, f);
        audio_.insert(audio_.end(), f.begin(), f.end());
        // A loop, because one large chunk may hold several windows: 60 s without a pause is cut at
        // 29 s and 58 s, and 2 s stay waiting.
        while (audio_.size() - committed_ >= kSegmentTrigger) {
            auto st = commit_segment();
            if (!st) return st;
        }
        return {};
    }

    std::string partial() override {
        if (!open_) return {};
        const std::size_t end = audio_.size();
        // Spaces the partials by their cost, so that slow decoding cannot take up all the time: if
        // the last one took 0.8 s, the next waits for 1.6 s of new audio. The cost includes any
        // wait for the compute slot.
        const std::size_t due = std::max(kPartialEvery, partial_cost_samples_ * 2);
        if (end - partial_at_ < due || end <= committed_) return partial_text_;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = decode_range(committed_, end, false);
        const auto spent = std::chrono::steady_clock::now() - t0;
        partial_cost_samples_ =
            static_cast<std::size_t>(std::chrono::duration<double>(spent).count() * kSampleRate);
        // Set before the result is checked, so a failed decode also waits for more audio rather
        // than running again at once.
        partial_at_ = end;
        if (!r) return partial_text_;
        partial_result_ = *r;
        // Remembers which samples the result stands for; finish() may reuse it only if no more
        // arrived and nothing was committed since.
        partial_covers_ = {committed_, end};
        partial_text_ = finish_text(committed_text_ + r->text);
        return partial_text_;
    }

    Result<std::string> finish() override {
        if (!open_) return Error("no utterance started");
        // Closed before decoding, so a failure below ends the utterance too; the next start()
        // clears what is left.
        open_ = false;
        std::string text = committed_text_;
        if (audio_.size() > committed_) {
            std::optional<DecodeResult> r;
            // The last partial already decoded exactly this audio: reuse it when it
            // needs no second pass.
            if (partial_result_ && partial_covers_ == std::pair{committed_, audio_.size()} && partial_result_->stands())
                r = partial_result_;
            if (!r) {
                auto d = decode_range(committed_, audio_.size(), true);
                if (!d) return d.take_error();
                r = std::move(*d);
            }
            text += r->text;
        }
        // Converted and trimmed as a whole, so the script converter sees words that span two
        // windows in one piece.
        auto out = finish_text(text);
        reset();
        return out;
    }

    void abort() override {
        open_ = false;
        reset();
    }

private:
    // Clears the utterance's audio and text but leaves the language choice and the steering
    // prompt, which start() sets after calling this through abort(). partial_covers_ may stay
    // stale, as it is read only when partial_result_ is set.
    void reset() {
        audio_.clear();
        committed_ = 0;
        committed_text_.clear();
        partial_text_.clear();
        partial_at_ = 0;
        partial_cost_samples_ = 0;
        partial_result_.reset();
    }

    std::string finish_text(const std::string& text) { return trim(e_.convert(text, choice_.script)); }

    Status commit_segment() {
        std::size_t cut = committed_ + kSegmentMax;
        const std::span<const float> window(audio_.data() + committed_, kSegmentMax);
        // The pause is counted from the start of the searched part, so kSegmentMin is added back:
        // a pause at 6 s there cuts the window at 21 s. Searching from 15 s on keeps a segment
        // from being shorter than that.
        if (auto pause = e_.gate.last_pause(window.subspan(kSegmentMin), kMinPause)) cut = committed_ + kSegmentMin + *pause;
        auto r = decode_range(committed_, cut, true);
        // committed_ has not moved yet, so a failed window keeps its audio.
        if (!r) return r.error();
        committed_text_ += r->text;
        committed_ = cut;
        // The last partial began at the old committed_ and covers audio that now has its final
        // text.
        partial_result_.reset();
        return {};
    }

    // Decodes audio_[begin, end) (at most one window) as one window.
    Result<DecodeResult> decode_range(std::size_t begin, std::size_t end, bool full_rules) {
        std::span<const float> samples(audio_.data() + begin, std::min(end - begin, std::size_t{kWindowSamples}));
        const auto spans = e_.gate.speech_spans(samples);
        // Without speech the model is not run and no slot is taken. The default result has no text
        // and passes stands(), so finish() can reuse it.
        if (spans.empty()) return DecodeResult{};
        // What follows the last speech by more than a second is left out: the model
        // tends to fill a long silence at the end with words ("Thank you."). The
        // margin keeps the soft end of the last word, which the gate does not
        // count as voiced.
        samples = samples.first(std::min(samples.size(), spans.back().second + kTrailingMargin));
        auto mel = e_.frontend.window(samples);
        DecodeOptions options;
        options.language = language_;
        options.fallback = full_rules;
        // Only the steering prompt: with the previous window's text as the prompt too
        // (the reference's default), the model skipped the first sentences of a
        // window that began like the text before it.
        options.prompt = steer_;
        // Taken after the gate and the features, which do not need the workspace, and held until
        // the function returns: encoding, detection and decoding must see the same workspace with
        // no other session between them.
        auto slot = e_.budget.acquire();
        encode(*e_.weights, mel.data(), e_.workspace);
        // Done here and not left to transcribe(), so that a partial's single pass has a language
        // too.
        if (options.language < 0 && e_.decoder->multilingual()) {
            auto lang = e_.decoder->detect_language(e_.workspace);
            if (!lang) return lang.take_error();
            // Kept for the rest of the utterance, so later windows and partials neither detect
            // again nor switch language.
            language_ = options.language = *lang;
        }
        return full_rules ? e_.decoder->transcribe(e_.workspace, options)
                          : e_.decoder->decode(e_.workspace, options, 0.0);
    }

    Engine::Impl& e_;
    const std::size_t max_samples_;
    bool open_ = false;
    LanguageChoice choice_;
    int language_ = -1;
    std::vector<int> steer_;
    std::vector<float> audio_;
    std::size_t committed_ = 0;
    std::string committed_text_;
    std::string partial_text_;
    std::size_t partial_at_ = 0;
    std::size_t partial_cost_samples_ = 0;
    std::optional<DecodeResult> partial_result_;
    std::pair<std::size_t, std::size_t> partial_covers_;
};

}  // namespace

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

// Reads the small files and checks them before opening the weights, so that a wrong folder or
// precision fails early. Each error carries the folder's path as context.
Result<std::shared_ptr<Engine>> Engine::load(const std::filesystem::path& dir, const EngineOptions& options) {
    const auto context = fmt::format("Failed to load the speech model from {}", dir.string());
    auto config = read_model_config(dir / "config.json");
    if (!config) return config.error().context(context);
    auto generation = read_generation_config(dir / "generation_config.json");
    if (!generation) return generation.error().context(context);
    auto tokenizer = Tokenizer::load(dir);
    if (!tokenizer) return tokenizer.error().context(context);
    // A token id beyond the model's vocabulary would index past the logits, and the decoder uses
    // these three special tokens without testing for -1. A tokenizer smaller than the vocabulary
    // is accepted.
    if (tokenizer->size() > config->vocab_size || tokenizer->special().eot < 0 || tokenizer->special().sot < 0 ||
        tokenizer->special().no_timestamps < 0) {
        return Error::with_cause(context, "the tokenizer does not match the model's vocabulary");
    }
    const Precision precision = options.precision.value_or(best_precision());
    // A precision asked for by the caller is refused when the CPU lacks it, not replaced by
    // another.
    if (!precision_supported(precision)) {
        return Error::with_cause(context, fmt::format("this CPU has no native {} products (try f32, or leave the precision to the server)",
                                                      precision_name(precision)));
    }
    auto file = SafeTensors::open(dir / "model.safetensors");
    if (!file) return file.error().context(context);
    auto weights = load_weights(*file, *config, precision);
    if (!weights) return weights.error().context(context);
    auto impl = std::make_unique<Impl>(*config, std::move(*generation), std::move(*tokenizer), std::move(*weights),
                                       options.threads);
    impl->dir = dir;
    auto engine = std::make_shared<Engine>(std::move(impl));
    engine->max_seconds_ = options.max_seconds;
    return engine;
}

std::unique_ptr<Transcriber> Engine::new_transcriber() {
    // Each session gets its own audio buffer and text, and a plain reference to the shared Impl.
    return std::make_unique<WhisperTranscriber>(*impl_, max_seconds_);
}

bool Engine::english_only() const { return !impl_->decoder->multilingual(); }

std::string Engine::description() const {
    const auto& c = impl_->config;
    // The shift by 20 divides the bytes by 1048576 and rounds down.
    return fmt::format("whisper ({} + {} layers, {} wide, {}, {} threads, {} MB of weights)", c.encoder_layers,
                       c.decoder_layers, c.d_model, precision_name(impl_->weights->precision), impl_->budget.threads(),
                       impl_->weights->bytes() >> 20);
}

}  // namespace sotto::whisper

#include <err.h>
#include <pocketsphinx.h>

#include <mutex>
#include <system_error>

#include "server/pocketsphinx_recognizer.hpp"

namespace sotto::server {

std::filesystem::path default_model_dir() { return std::filesystem::path(SOTTO_POCKETSPHINX_MODELDIR) / "en-us"; }

namespace {

// The library logs through one process-wide stream; turn it off once, before the
// first decoder is created (decoders are created from several threads at start-up).
void silence_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

class PocketSphinxRecognizer final : public Recognizer {
public:
    PocketSphinxRecognizer(cmd_ln_t* config, ps_decoder_t* decoder) : config_(config), decoder_(decoder) {}
    ~PocketSphinxRecognizer() override {
        ps_free(decoder_);
        cmd_ln_free_r(config_);
    }
    PocketSphinxRecognizer(const PocketSphinxRecognizer&) = delete;
    PocketSphinxRecognizer& operator=(const PocketSphinxRecognizer&) = delete;

    Status start(std::string_view lang) override {
        abort();
        accept_as_english(lang);
        if (ps_start_utt(decoder_) < 0) return Error("PocketSphinx could not start an utterance");
        in_utterance_ = true;
        return {};
    }

    Status feed(std::span<const std::int16_t> samples) override {
        if (!in_utterance_) return Error("no utterance started");
        if (samples.empty()) return {};
        // The decoder takes a sample count, not bytes.
        if (ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE) < 0) {
            return Error("PocketSphinx could not decode the audio");
        }
        return {};
    }

    std::string partial() override {
        if (!in_utterance_) return {};
        const char* hyp = ps_get_hyp(decoder_, nullptr);
        return hyp != nullptr ? std::string(hyp) : std::string();
    }

    Result<std::string> finish() override {
        if (!in_utterance_) return Error("no utterance started");
        in_utterance_ = false;
        if (ps_end_utt(decoder_) < 0) return Error("PocketSphinx could not finish the utterance");
        const char* hyp = ps_get_hyp(decoder_, nullptr);
        return hyp != nullptr ? std::string(hyp) : std::string();
    }

    void abort() override {
        if (!in_utterance_) return;
        in_utterance_ = false;
        ps_end_utt(decoder_);
    }

private:
    cmd_ln_t* config_;
    ps_decoder_t* decoder_;
    bool in_utterance_ = false;
};

}  // namespace

// Every recogniser loads its own copy of the models (about 90 MB: language model 33 MB,
// dictionary 22 MB, search structures 32 MB, acoustic model 3 MB). This version of the
// library cannot build a decoder on an acoustic model or dictionary that is already
// loaded. A loaded language model can be handed to several decoders (ps_set_lm), but
// scoring a trigram writes a history and back-off cache inside the model itself, so
// decoders sharing one on different threads read each other's back-off weights and
// score wrongly.
Result<std::unique_ptr<Recognizer>> make_pocketsphinx_recognizer(const std::filesystem::path& model_dir) {
    silence_library_log();
    const auto hmm = model_dir / "en-us";
    const auto lm = model_dir / "en-us.lm.bin";
    const auto dict = model_dir / "cmudict-en-us.dict";
    // The library says nothing useful (its log is off) when a file is missing: check first.
    for (const auto& [path, what] : {std::pair{hmm / "mdef", "acoustic model"}, std::pair{lm, "language model"},
                                     std::pair{dict, "pronunciation dictionary"}}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            return Error::with_cause(fmt::format("Failed to load the speech model from {}", model_dir.string()),
                                     fmt::format("{} {} not found", what, path.string()));
        }
    }
    cmd_ln_t* config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(), nullptr);
    if (config == nullptr) {
        return Error::with_cause(fmt::format("Failed to load the speech model from {}", model_dir.string()),
                                 "invalid decoder configuration");
    }
    ps_decoder_t* decoder = ps_init(config);
    if (decoder == nullptr) {
        cmd_ln_free_r(config);
        return Error::with_cause(fmt::format("Failed to load the speech model from {}", model_dir.string()),
                                 "PocketSphinx could not initialise a decoder");
    }
    return std::unique_ptr<Recognizer>(std::make_unique<PocketSphinxRecognizer>(config, decoder));
}

}  // namespace sotto::server

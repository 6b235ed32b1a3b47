/*
 * Adapts a whisper transcriber to the Recognizer interface that the pool's sessions use. Calls
 * pass straight through, except that start may replace the language when the checkpoint knows only
 * English.
 */
#include "server/whisper_recognizer.hpp"

namespace sotto::server {

namespace {

class WhisperRecognizer final : public Recognizer {
public:
    // The flag is read from the member engine_, since the parameter has been moved from by then;
    // this relies on engine_ being declared before english_only_.
    WhisperRecognizer(std::shared_ptr<whisper::Engine> engine, std::unique_ptr<whisper::Transcriber> transcriber)
        : engine_(std::move(engine)), transcriber_(std::move(transcriber)), english_only_(engine_->english_only()) {}
    WhisperRecognizer(const WhisperRecognizer&) = delete;
    WhisperRecognizer& operator=(const WhisperRecognizer&) = delete;

    Status start(std::string_view lang) override {
        // A multilingual checkpoint gets the language as given, without asking accept_as_english.
        if (english_only_ && !accept_as_english(lang)) return transcriber_->start("en");
        return transcriber_->start(lang);
    }
    Status feed(std::span<const std::int16_t> samples) override { return transcriber_->feed(samples); }
    std::string partial() override { return transcriber_->partial(); }
    Result<std::string> finish() override { return transcriber_->finish(); }
    void abort() override { transcriber_->abort(); }

private:
    // Declared first, so the transcriber goes before the engine it computes with.
    std::shared_ptr<whisper::Engine> engine_;
    std::unique_ptr<whisper::Transcriber> transcriber_;
    const bool english_only_;
};

}  // namespace

// `engine` must not be null. It is moved only on success, because the error text still needs its
// description.
Result<std::unique_ptr<Recognizer>> make_whisper_recognizer(std::shared_ptr<whisper::Engine> engine) {
    auto transcriber = engine->new_transcriber();
    if (!transcriber) return Error(fmt::format("The speech engine ({}) gave no transcriber", engine->description()));
    return std::unique_ptr<Recognizer>(std::make_unique<WhisperRecognizer>(std::move(engine), std::move(transcriber)));
}

}  // namespace sotto::server

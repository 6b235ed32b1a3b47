#pragma once
// The neural recogniser: one Engine per checkpoint (weights loaded and converted
// once, shared read-only), one Transcriber per session (its own caches and
// buffers). Threading: an Engine is used from any thread; a Transcriber by one
// thread at a time. Every transcriber of an engine computes under the engine's
// ComputeBudget.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "whisper/linear.hpp"

namespace sotto::whisper {

struct EngineOptions {
    int threads = 0;                       // compute threads of all sessions; <= 0: the cores
    std::optional<Precision> precision;    // unset: best_precision()
    std::uint32_t max_seconds = 300;       // audio kept per utterance
};

class Transcriber;

class Engine {
public:
    // Loads a checkpoint folder (config.json, generation_config.json,
    // model.safetensors, tokenizer files). Every file is checked; a damaged folder
    // gives an error naming the file.
    static Result<std::shared_ptr<Engine>> load(const std::filesystem::path& dir, const EngineOptions& options);
    ~Engine();

    std::unique_ptr<Transcriber> new_transcriber();
    bool english_only() const;
    // "whisper (4 layers, 384 wide, int8, 2 threads)" and the like, for the log.
    std::string description() const;

    struct Impl;
    explicit Engine(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    std::uint32_t max_seconds_ = 300;
};

class Transcriber {
public:
    virtual ~Transcriber() = default;
    // Begins an utterance in `lang` (a BCP 47 tag from the client: "zh-CN", "en-US",
    // "" for the model's own detection). Discards an open one.
    virtual Status start(std::string_view lang) = 0;
    // 16-bit mono PCM at 16 kHz. Windows that are complete are decoded here.
    virtual Status feed(std::span<const std::int16_t> samples) = 0;
    // The text so far. Decodes again only when at least a second of new audio has
    // come since the last time; otherwise returns the last partial.
    virtual std::string partial() = 0;
    // Ends the utterance and returns its text ("" for no speech).
    virtual Result<std::string> finish() = 0;
    virtual void abort() = 0;
};

}  // namespace sotto::whisper

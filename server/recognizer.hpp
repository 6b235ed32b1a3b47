#pragma once
// A streaming speech recogniser for one utterance at a time: start, feed samples
// (16-bit mono PCM at 16 kHz), read the current hypothesis, finish. One object is used
// by one thread at a time; the decoder pool gives each one its own thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/error.hpp"

namespace sotto::server {

inline constexpr std::uint32_t kSampleRate = 16000;

class Recognizer {
public:
    virtual ~Recognizer() = default;

    // Begins an utterance. An utterance still open from before is discarded first.
    virtual Status start() = 0;
    // Decodes more audio of the current utterance.
    virtual Status feed(std::span<const std::int16_t> samples) = 0;
    // The best hypothesis so far ("" when there is none yet).
    virtual std::string partial() = 0;
    // Ends the utterance and returns its final text (possibly empty).
    virtual Result<std::string> finish() = 0;
    // Ends an open utterance without a result; does nothing when none is open.
    virtual void abort() = 0;
};

// The folder of the English PocketSphinx model shipped by the distribution: it holds
// the acoustic model folder `en-us`, `en-us.lm.bin` and `cmudict-en-us.dict`.
std::filesystem::path default_model_dir();

// Loads one PocketSphinx decoder (about 0.7 s and 100 MB) from `model_dir` (laid out as
// above). The library's own log output is silenced.
Result<std::unique_ptr<Recognizer>> make_pocketsphinx_recognizer(const std::filesystem::path& model_dir);

}  // namespace sotto::server

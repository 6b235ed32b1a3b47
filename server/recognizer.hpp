#pragma once
// A streaming speech recogniser for one utterance at a time: start, feed samples
// (16-bit mono PCM at 16 kHz), read the current hypothesis, finish. One object is used
// by one thread at a time; the decoder pool gives each one its own thread. The
// engines behind it: pocketsphinx_recognizer.hpp, whisper_recognizer.hpp.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sotto::server {

inline constexpr std::uint32_t kSampleRate = 16000;

class Recognizer {
public:
    virtual ~Recognizer() = default;

    // Begins an utterance in `lang`, the session's BCP 47 tag as the client sent it
    // ("en-US", "zh-CN", possibly "" or nonsense; already made printable). A
    // recogniser that cannot recognise that language says so in the log, once, and
    // recognises with what it has. An utterance still open from before is discarded
    // first.
    virtual Status start(std::string_view lang) = 0;
    // Decodes more audio of the current utterance.
    virtual Status feed(std::span<const std::int16_t> samples) = 0;
    // The best hypothesis so far ("" when there is none yet).
    virtual std::string partial() = 0;
    // Ends the utterance and returns its final text (possibly empty).
    virtual Result<std::string> finish() = 0;
    // Ends an open utterance without a result; does nothing when none is open.
    virtual void abort() = 0;
};

// The rule of a recogniser that knows English only: a session in any other
// language (a tag not starting with "en") is recognised as English, with one
// warning in the log. Returns whether `lang` is English.
bool accept_as_english(std::string_view lang);

}  // namespace sotto::server

#pragma once
// The voice gate in front of the recogniser: Whisper writes text for any sound it
// is given ("Thank you." on silence, words on a fan's noise), so audio without
// speech never reaches it.
//
// Speech is told from other sound by voicing: a run of frames (32 ms, every 10 ms)
// whose spectrum in the voice band (150 Hz to 4 kHz) is periodic with a pitch
// between 70 and 400 Hz, well above the recording's own noise floor (its quietest
// frames), and not a single tone. Steady noise, breathing and clicks have no pitch;
// a tone or mains hum has one, but holds it steady at one level, which speech never
// does. Spans reach past their voiced frames by a hangover so that the consonants
// around them (s, f, t) stay in.
//
// Pure and immutable: one gate can serve every session at once. Samples are floats
// in [-1, 1] at the gate's rate.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sotto::whisper {

// What the gate measured in one frame (for tuning and tests).
struct GateFrame {
    std::size_t start = 0;  // first sample of the frame
    float level_db = 0;     // voice-band power, dB relative to a full-scale sine
    float periodicity = 0;  // 0..1: the normalised autocorrelation at the best pitch
    float pitch_hz = 0;     // that pitch (0 when none was found)
    float tonality = 0;     // 0..1: share of the voice-band power in the strongest peak
};

class VoiceGate {
public:
    explicit VoiceGate(int sample_rate = 16000);
    ~VoiceGate();
    VoiceGate(VoiceGate&&) noexcept;
    VoiceGate& operator=(VoiceGate&&) noexcept;

    // True when `samples` hold speech somewhere.
    bool has_speech(std::span<const float> samples) const;

    // The sample ranges [begin, end) that hold speech, in order, apart from each
    // other by more than the hangover, inside [0, samples.size()).
    std::vector<std::pair<std::size_t, std::size_t>> speech_spans(std::span<const float> samples) const;

    // Where the last pause of at least `min_pause_samples` begins, for cutting a long
    // dictation there: a pause is a stretch outside every speech span, and the
    // samples' end closes the last one (speech still going on has its last pause
    // before it). The end of the speech before the pause, or 0 for a pause at the
    // start; nullopt when no stretch is that long (or `samples` is empty).
    std::optional<std::size_t> last_pause(std::span<const float> samples, std::size_t min_pause_samples) const;

    // Every frame's measurements.
    std::vector<GateFrame> frames(std::span<const float> samples) const;

    int sample_rate() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sotto::whisper

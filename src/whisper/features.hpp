#pragma once
// The log-mel front end, as the reference computes it: 16 kHz samples, 400-point
// (25 ms) periodic Hann window, 160-sample (10 ms) hop, centred frames with
// reflected padding, power spectrum, Slaney-scale mel filters (Slaney area
// normalisation), log10 of max(x, 1e-10), clamped to (max - 8), then (x + 4) / 4.
// Immutable after construction; one object can serve every session at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sotto::whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFftSize = 400;
inline constexpr int kHopLength = 160;
inline constexpr int kWindowSamples = 30 * kSampleRate;            // one 30 s window
inline constexpr int kWindowFrames = kWindowSamples / kHopLength;  // 3000

class MelFrontEnd {
public:
    explicit MelFrontEnd(int n_mels);  // 80 or 128
    ~MelFrontEnd();
    MelFrontEnd(MelFrontEnd&&) noexcept;
    MelFrontEnd& operator=(MelFrontEnd&&) noexcept;

    int n_mels() const;
    // The filter bank, n_mels rows of kFftSize/2+1 weights (for tests).
    const std::vector<float>& filters() const;

    // The features of one window: the first `frames` frames of the reference's
    // log_mel_spectrogram(audio, padding=kWindowSamples), that is, `samples` followed
    // by zeros, with the clamp taken over those frames. Row-major [n_mels][frames].
    // Samples are floats in [-1, 1].
    std::vector<float> window(std::span<const float> samples, int frames = kWindowFrames) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The server's 16-bit samples as the front end's floats (x / 32768), replacing `out`.
void pcm16_to_float(std::span<const std::int16_t> samples, std::vector<float>& out);

}  // namespace sotto::whisper

#pragma once
// Sounds that are not speech, made in code (the same samples every run): what the
// voice gate must keep from the recogniser. 16 kHz floats.

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace sotto::whisper::test {

inline constexpr double kRate = 16000;

inline double rms(const std::vector<float>& x) {
    double s = 0;
    for (float v : x) s += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

// `x` scaled to an RMS level in dB relative to full scale.
inline std::vector<float> at_level(std::vector<float> x, double dbfs) {
    const double gain = std::pow(10.0, dbfs / 20.0) / std::max(rms(x), 1e-12);
    for (float& v : x) v = static_cast<float>(v * gain);
    return x;
}

inline std::vector<float> white_noise(double seconds, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
    for (float& v : x) v = normal(rng);
    return x;
}

// 1/f noise: Paul Kellet's filter of white noise.
inline std::vector<float> pink_noise(double seconds) {
    auto x = white_noise(seconds, 2);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (float& v : x) {
        const double w = v;
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
        b6 = w * 0.115926;
    }
    return x;
}

// 1/f^2 noise: white noise integrated, with a slight leak so that it stays centred.
inline std::vector<float> brown_noise(double seconds) {
    auto x = white_noise(seconds, 3);
    double y = 0;
    for (float& v : x) v = static_cast<float>(y = 0.998 * y + v);
    return x;
}

inline std::vector<float> tone(double hz, double seconds, double amplitude) {
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t n = 0; n < x.size(); ++n) {
        x[n] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / kRate));
    }
    return x;
}

// A buzzer: a train of narrow pulses, every harmonic of `hz` about as strong as the
// next, periodic like a voice.
inline std::vector<float> buzzer(double hz, double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t n = 0; n < x.size(); ++n) {
        x[n] = std::fmod(static_cast<double>(n) * hz / kRate, 1.0) < 0.1 ? 1.0f : 0.0f;
    }
    return x;
}

// `x` after `seconds` of digital silence.
inline std::vector<float> after_silence(std::vector<float> x, double seconds) {
    x.insert(x.begin(), static_cast<std::size_t>(seconds * kRate), 0.0f);
    return x;
}

// Mains hum: 50 Hz and its harmonics, as a transformer or a ground loop makes it.
inline std::vector<float> hum(double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate), 0.0f);
    for (int h = 1; h <= 8; ++h) {
        const auto part = tone(50.0 * h, seconds, 0.1 / h);
        for (std::size_t n = 0; n < x.size(); ++n) x[n] += part[n];
    }
    return x;
}

// A two-pole resonator of white noise: band-passed noise around `hz`.
inline std::vector<float> resonated(std::vector<float> x, double hz, double bandwidth_hz) {
    const double r = std::exp(-std::numbers::pi * bandwidth_hz / kRate);
    const double a1 = 2 * r * std::cos(2 * std::numbers::pi * hz / kRate), a2 = -r * r;
    double y1 = 0, y2 = 0;
    for (float& v : x) {
        const double y = (1 - r) * v + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        v = static_cast<float>(y);
    }
    return x;
}

// Breathing near the microphone: band-passed noise swelling in and out, an inhale
// and an exhale with a short rest between them, then again.
inline std::vector<float> breathing(double seconds) {
    auto x = resonated(white_noise(seconds, 4), 900, 1400);
    const double cycle = 2.6;
    for (std::size_t n = 0; n < x.size(); ++n) {
        const double t = std::fmod(static_cast<double>(n) / kRate, cycle);
        auto swell = [](double u) { return u <= 0 || u >= 1 ? 0.0 : std::pow(std::sin(std::numbers::pi * u), 2); };
        const double envelope = t < 0.9 ? swell(t / 0.9) : (t < 1.3 ? 0.0 : 0.8 * swell((t - 1.3) / 1.1));
        x[n] = static_cast<float>(x[n] * envelope);
    }
    return x;
}

// Typing: clicks of a few milliseconds (a decaying 3 kHz ring plus a thud) at
// irregular times, about eight a second.
inline std::vector<float> keyboard(double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate), 0.0f);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> gap(0.06, 0.2), amp(0.2, 0.6);
    for (double t = 0.05; t < seconds - 0.05; t += gap(rng)) {
        const auto at = static_cast<std::size_t>(t * kRate);
        const double a = amp(rng);
        for (std::size_t i = 0; i < 160 && at + i < x.size(); ++i) {
            const double u = static_cast<double>(i) / kRate;
            x[at + i] += static_cast<float>(
                a * std::exp(-u / 0.0015) *
                (std::sin(2 * std::numbers::pi * 3000 * u) + 0.5 * std::sin(2 * std::numbers::pi * 180 * u)));
        }
    }
    return x;
}

// `a` + `b`, as long as the longer of the two.
inline std::vector<float> mix(std::vector<float> a, const std::vector<float>& b) {
    if (a.size() < b.size()) a.resize(b.size(), 0.0f);
    for (std::size_t i = 0; i < b.size(); ++i) a[i] += b[i];
    return a;
}

struct NamedSound {
    std::string name;
    std::vector<float> samples;
};

// The non-speech set: every one must be refused.
inline std::vector<NamedSound> non_speech_sounds() {
    const double s = 3.0;
    return {
        {"digital silence", std::vector<float>(static_cast<std::size_t>(s * kRate), 0.0f)},
        {"white noise -60 dBFS", at_level(white_noise(s), -60)},
        {"white noise -40 dBFS", at_level(white_noise(s), -40)},
        {"pink noise -40 dBFS", at_level(pink_noise(s), -40)},
        {"brown noise -30 dBFS", at_level(brown_noise(s), -30)},
        {"white noise -10 dBFS", at_level(white_noise(s), -10)},
        {"pink noise -10 dBFS", at_level(pink_noise(s), -10)},
        {"tone 440 Hz -12 dBFS", at_level(tone(440, s, 1), -12)},
        {"tone 1 kHz -12 dBFS", at_level(tone(1000, s, 1), -12)},
        {"tone 440 Hz after silence", after_silence(at_level(tone(440, 2.0, 1), -12), 1.0)},
        {"buzzer 150 Hz after silence", after_silence(at_level(buzzer(150, 2.0), -20), 1.0)},
        {"brown noise -20 dBFS after silence", after_silence(at_level(brown_noise(2.0), -20), 1.0)},
        {"pink noise -20 dBFS after silence", after_silence(at_level(pink_noise(2.0), -20), 1.0)},
        {"mains hum 50 Hz -20 dBFS", at_level(hum(s), -20)},
        {"breathing -35 dBFS", at_level(breathing(2 * s), -35)},
        {"breathing -20 dBFS", at_level(breathing(2 * s), -20)},
        {"keyboard clicks", keyboard(s)},
        {"keyboard clicks in hum", mix(keyboard(s), at_level(hum(s), -30))},
    };
}

}  // namespace sotto::whisper::test

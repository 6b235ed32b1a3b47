#include "whisper/vad.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace sotto::whisper {

namespace {

// Measured on the recorded speech of pocketsphinx-testdata against generated
// silence, noise, tones, hum, breathing and clicks (tests/whisper/vad_test.cpp):
constexpr double kFrameSeconds = 0.032;  // two periods of a 70 Hz voice
constexpr double kHopSeconds = 0.010;
constexpr double kBandLowHz = 150;    // above mains hum and most rumble
constexpr double kBandHighHz = 4000;  // the voice's harmonics and formants
constexpr double kPitchLowHz = 70;
constexpr double kPitchHighHz = 400;
constexpr float kMinLevelDb = -65;     // no voice reaches a sane microphone this quietly
constexpr float kAboveFloorDb = 10;    // over the recording's quietest tenth
constexpr double kFloorSeconds = 1.0;  // each side of a frame, for its floor
constexpr float kMinPeriodicity = 0.5f;
constexpr double kCompress = 0.67;  // spectral magnitudes to this power
constexpr float kMaxTonality = 0.7f;
constexpr int kMinVoicedFrames = 6;      // 60 ms: a vowel, not a click's ringing
constexpr double kSteadyPitch = 0.01;    // relative spread of a tone's "pitch"
constexpr float kSteadyLevelDb = 0.75f;  // and of its level
constexpr double kHangBeforeSeconds = 0.20;
constexpr double kHangAfterSeconds = 0.25;

std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

struct FftwDeleter {
    void operator()(void* p) const { fftwf_free(p); }
};
template <typename T>
std::unique_ptr<T[], FftwDeleter> fftw_array(std::size_t n) {
    void* p = fftwf_malloc(sizeof(T) * n);
    if (p == nullptr) throw std::bad_alloc();
    return std::unique_ptr<T[], FftwDeleter>(static_cast<T*>(p));
}

}  // namespace

struct VoiceGate::Impl {
    int rate = 0;
    std::size_t frame = 0, hop = 0, fft = 0, bins = 0;
    std::size_t band_lo = 0, band_hi = 0;  // bins, inclusive
    std::size_t lag_lo = 0, lag_hi = 0;    // samples, inclusive
    std::size_t tone_half_width = 0;       // bins each side of a tone's peak (the window's main lobe)
    std::vector<float> window;
    std::vector<float> window_ac;  // the window's own autocorrelation, normalised
    double power_to_level = 0;     // band power sum to mean square relative to a full-scale sine
    fftwf_plan forward = nullptr, backward = nullptr;

    ~Impl() {
        std::lock_guard lock(planner_mutex());
        if (forward != nullptr) fftwf_destroy_plan(forward);
        if (backward != nullptr) fftwf_destroy_plan(backward);
    }

    GateFrame measure(std::span<const float> x, float* in, fftwf_complex* spectrum, float* ac) const;
};

VoiceGate::VoiceGate(int sample_rate) : impl_(std::make_unique<Impl>()) {
    if (sample_rate < 8000) throw std::invalid_argument("the voice gate needs at least 8 kHz");
    Impl& d = *impl_;
    d.rate = sample_rate;
    d.frame = static_cast<std::size_t>(std::lround(kFrameSeconds * sample_rate));
    d.hop = static_cast<std::size_t>(std::lround(kHopSeconds * sample_rate));
    d.fft = 2 * d.frame;  // room for every lag of a frame without wrapping
    d.bins = d.fft / 2 + 1;
    const double bin_hz = static_cast<double>(sample_rate) / static_cast<double>(d.fft);
    d.band_lo = static_cast<std::size_t>(std::ceil(kBandLowHz / bin_hz));
    d.band_hi = std::min(d.bins - 1, static_cast<std::size_t>(std::floor(kBandHighHz / bin_hz)));
    d.lag_lo = static_cast<std::size_t>(std::floor(sample_rate / kPitchHighHz));
    d.lag_hi = static_cast<std::size_t>(std::ceil(sample_rate / kPitchLowHz));
    // A Hann window's main lobe spans two bins of its own length each side; the
    // transform is twice as long.
    d.tone_half_width = 2 * d.fft / d.frame;

    d.window.resize(d.frame);
    double w2 = 0;
    for (std::size_t n = 0; n < d.frame; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / d.frame);
        d.window[n] = static_cast<float>(w);
        w2 += w * w;
    }
    d.window_ac.resize(d.frame);
    for (std::size_t lag = 0; lag < d.frame; ++lag) {
        double s = 0;
        for (std::size_t n = 0; n + lag < d.frame; ++n) s += static_cast<double>(d.window[n]) * d.window[n + lag];
        d.window_ac[lag] = static_cast<float>(s / w2);
    }
    // Parseval: the one-sided power sum is fft/2 times the windowed frame's energy;
    // a full-scale sine has a mean square of 1/2.
    d.power_to_level = 2.0 / (static_cast<double>(d.fft) * w2 * 0.5);

    auto in = fftw_array<float>(d.fft);
    auto spectrum = fftw_array<fftwf_complex>(d.bins);
    std::lock_guard lock(planner_mutex());
    d.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(d.fft), in.get(), spectrum.get(), FFTW_MEASURE);
    d.backward = fftwf_plan_dft_c2r_1d(static_cast<int>(d.fft), spectrum.get(), in.get(), FFTW_MEASURE);
    if (d.forward == nullptr || d.backward == nullptr) throw std::runtime_error("FFTW could not plan the voice gate");
}

VoiceGate::~VoiceGate() = default;
VoiceGate::VoiceGate(VoiceGate&&) noexcept = default;
VoiceGate& VoiceGate::operator=(VoiceGate&&) noexcept = default;

int VoiceGate::sample_rate() const { return impl_->rate; }

GateFrame VoiceGate::Impl::measure(std::span<const float> x, float* in, fftwf_complex* spectrum, float* ac) const {
    GateFrame f;
    for (std::size_t n = 0; n < frame; ++n) in[n] = x[n] * window[n];
    std::fill(in + frame, in + fft, 0.0f);
    fftwf_execute_dft_r2c(forward, in, spectrum);

    double band = 0;
    for (std::size_t k = band_lo; k <= band_hi; ++k) {
        const double p =
            static_cast<double>(spectrum[k][0]) * spectrum[k][0] + static_cast<double>(spectrum[k][1]) * spectrum[k][1];
        spectrum[k][0] = static_cast<float>(p);  // the power, for the tone's peak below
        spectrum[k][1] = 0.0f;
        band += p;
    }
    f.level_db = static_cast<float>(10.0 * std::log10(band * power_to_level + 1e-20));
    if (band <= 0) return f;

    // The strongest peak's share, over the main lobe a pure tone would fill.
    double peak = 0, lobe = 0;
    for (std::size_t k = band_lo; k <= band_hi; ++k) {
        lobe += spectrum[k][0];
        if (k >= band_lo + 2 * tone_half_width + 1) lobe -= spectrum[k - 2 * tone_half_width - 1][0];
        peak = std::max(peak, lobe);
    }
    f.tonality = static_cast<float>(peak / band);

    // Periodicity from the autocorrelation of the compressed voice-band spectrum
    // (powers raised to 2/3, as in Tolonen and Karjalainen's pitch model: with the
    // powers themselves the steep spectrum of brown noise looked as periodic as a
    // vowel; with magnitudes quiet vowels fell below half), corrected for the
    // window's own decay.
    for (std::size_t k = 0; k < bins; ++k) {
        const bool in_band = k >= band_lo && k <= band_hi;
        spectrum[k][0] = in_band ? static_cast<float>(std::pow(spectrum[k][0], kCompress)) : 0.0f;
        spectrum[k][1] = 0.0f;
    }
    fftwf_execute_dft_c2r(backward, spectrum, ac);
    if (ac[0] <= 0) return f;
    for (std::size_t lag = lag_lo; lag <= lag_hi && lag + 1 < frame; ++lag) {
        if (ac[lag] < ac[lag - 1] || ac[lag] < ac[lag + 1]) continue;
        const float r = ac[lag] / ac[0] / window_ac[lag];
        if (r > f.periodicity) {
            f.periodicity = std::min(r, 1.0f);
            f.pitch_hz = static_cast<float>(rate) / static_cast<float>(lag);
        }
    }
    return f;
}

std::vector<GateFrame> VoiceGate::frames(std::span<const float> samples) const {
    const Impl& d = *impl_;
    std::vector<GateFrame> out;
    if (samples.size() < d.frame) return out;
    auto in = fftw_array<float>(d.fft);
    auto spectrum = fftw_array<fftwf_complex>(d.bins);
    auto ac = fftw_array<float>(d.fft);
    out.reserve(1 + (samples.size() - d.frame) / d.hop);
    for (std::size_t start = 0; start + d.frame <= samples.size(); start += d.hop) {
        GateFrame f = d.measure(samples.subspan(start, d.frame), in.get(), spectrum.get(), ac.get());
        f.start = start;
        out.push_back(f);
    }
    return out;
}

namespace {

// The level a frame must rise above: the quietest tenth of the frames within a
// second each side (the pauses between words, or the steady noise the speech sits
// in; for a steady sound, the sound itself).
std::vector<float> noise_floor(const std::vector<GateFrame>& frames, std::size_t reach) {
    std::vector<float> floor(frames.size());
    std::vector<float> near;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::size_t lo = i > reach ? i - reach : 0, hi = std::min(frames.size(), i + reach + 1);
        near.clear();
        for (std::size_t j = lo; j < hi; ++j) near.push_back(frames[j].level_db);
        auto tenth = near.begin() + static_cast<std::ptrdiff_t>(near.size() / 10);
        std::nth_element(near.begin(), tenth, near.end());
        floor[i] = *tenth;
    }
    return floor;
}

template <typename F>
std::pair<double, double> mean_and_spread(std::span<const GateFrame> run, F value) {
    double sum = 0, sq = 0;
    for (const auto& f : run) sum += value(f);
    const double mean = sum / static_cast<double>(run.size());
    for (const auto& f : run) sq += (value(f) - mean) * (value(f) - mean);
    return {mean, std::sqrt(sq / static_cast<double>(run.size()))};
}

// A tone or hum: the same pitch at the same level all through.
bool steady(std::span<const GateFrame> run) {
    const auto [pitch, pitch_spread] = mean_and_spread(run, [](const GateFrame& f) { return f.pitch_hz; });
    const double level_spread = mean_and_spread(run, [](const GateFrame& f) { return f.level_db; }).second;
    return pitch_spread <= kSteadyPitch * pitch && level_spread <= kSteadyLevelDb;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> VoiceGate::speech_spans(std::span<const float> samples) const {
    const Impl& d = *impl_;
    const auto frames = this->frames(samples);
    const auto floor = noise_floor(frames, static_cast<std::size_t>(kFloorSeconds / kHopSeconds));
    auto voiced = [&](std::size_t i) {
        const GateFrame& f = frames[i];
        return f.level_db >= kMinLevelDb && f.level_db >= floor[i] + kAboveFloorDb &&
               f.periodicity >= kMinPeriodicity && f.tonality <= kMaxTonality;
    };
    const auto before = static_cast<std::size_t>(kHangBeforeSeconds * d.rate);
    const auto after = static_cast<std::size_t>(kHangAfterSeconds * d.rate);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t i = 0; i < frames.size();) {
        if (!voiced(i)) {
            ++i;
            continue;
        }
        // A run of voiced frames, bridging single unvoiced ones.
        std::size_t end = i + 1;
        while (end < frames.size() && (voiced(end) || (end + 1 < frames.size() && voiced(end + 1)))) ++end;
        const std::span<const GateFrame> run(frames.data() + i, end - i);
        if (run.size() >= kMinVoicedFrames && !steady(run)) {
            const std::size_t b = frames[i].start > before ? frames[i].start - before : 0;
            const std::size_t e = std::min(samples.size(), frames[end - 1].start + d.frame + after);
            if (!spans.empty() && b <= spans.back().second) {
                spans.back().second = std::max(spans.back().second, e);
            } else {
                spans.emplace_back(b, e);
            }
        }
        i = end;
    }
    return spans;
}

bool VoiceGate::has_speech(std::span<const float> samples) const { return !speech_spans(samples).empty(); }

std::optional<std::size_t> VoiceGate::last_pause(std::span<const float> samples, std::size_t min_pause_samples) const {
    const auto spans = speech_spans(samples);
    // The gaps from the end backwards: after the last span, between spans, before the first.
    std::size_t gap_end = samples.size();
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (gap_end - it->second >= min_pause_samples && gap_end > it->second) return it->second;
        gap_end = it->first;
    }
    if (gap_end >= min_pause_samples && gap_end > 0) return 0;
    return std::nullopt;
}

}  // namespace sotto::whisper

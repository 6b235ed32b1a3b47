#include "whisper/features.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>
#include <complex>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace sotto::whisper {

namespace {

constexpr int kBins = kFftSize / 2 + 1;  // 201
constexpr int kPad = kFftSize / 2;       // centred frames: 200 samples before the first

// FFTW's planner keeps global state (its wisdom); creating and destroying plans from
// several threads at once corrupts it. Executing a plan on new arrays is safe.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Slaney's mel scale (the auditory toolbox's, librosa's default): linear below
// 1 kHz at 200/3 Hz per mel, logarithmic above.
constexpr double kMelStepHz = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
constexpr double kBreakMel = kBreakHz / kMelStepHz;  // 15
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
    if (hz < kBreakHz) return hz / kMelStepHz;
    return kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

double mel_to_hz(double mel) {
    if (mel < kBreakMel) return mel * kMelStepHz;
    return kBreakHz * std::exp(kLogStep * (mel - kBreakMel));
}

// Triangles between neighbouring points equally spaced in mel from 0 Hz to
// Nyquist, each scaled to unit area over its band (Slaney's normalisation), computed
// in double as the reference does and stored as floats.
std::vector<float> slaney_filters(int n_mels) {
    std::vector<double> points(static_cast<std::size_t>(n_mels) + 2);
    const double top = hz_to_mel(kSampleRate / 2.0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = mel_to_hz(top * static_cast<double>(i) / static_cast<double>(n_mels + 1));
    }
    std::vector<float> filters(static_cast<std::size_t>(n_mels) * kBins, 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        const double lo = points[m], mid = points[m + 1], hi = points[m + 2];
        const double norm = 2.0 / (hi - lo);
        for (int k = 0; k < kBins; ++k) {
            const double f = static_cast<double>(k) * kSampleRate / kFftSize;
            const double rise = (f - lo) / (mid - lo);
            const double fall = (hi - f) / (hi - mid);
            const double w = std::max(0.0, std::min(rise, fall));
            filters[static_cast<std::size_t>(m) * kBins + k] = static_cast<float>(w * norm);
        }
    }
    return filters;
}

template <typename T>
struct FftwFree {
    void operator()(T* p) const { fftwf_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T, FftwFree<T>>;

template <typename T>
FftwBuffer<T> fftw_alloc(std::size_t n) {
    void* p = fftwf_malloc(sizeof(T) * n);
    if (p == nullptr) throw std::bad_alloc();
    return FftwBuffer<T>(static_cast<T*>(p));
}

}  // namespace

struct MelFrontEnd::Impl {
    int n_mels = 0;
    std::vector<float> filters;
    // Each filter's non-zero weights (a triangle spans a few bins): the product with
    // the power spectrum skips the zeros, 201 bins against ~2 per bin overall.
    struct Band {
        int first = 0;
        std::vector<float> weights;
    };
    std::vector<Band> bands;
    std::vector<float> hann;  // periodic: the window of a 400-point frame repeated
    fftwf_plan plan = nullptr;

    ~Impl() {
        if (plan != nullptr) {
            std::lock_guard lock(planner_mutex());
            fftwf_destroy_plan(plan);
        }
    }
};

MelFrontEnd::MelFrontEnd(int n_mels) : impl_(std::make_unique<Impl>()) {
    if (n_mels <= 0) throw std::invalid_argument("the number of mel bins must be positive");
    impl_->n_mels = n_mels;
    impl_->filters = slaney_filters(n_mels);
    for (int m = 0; m < n_mels; ++m) {
        const float* row = impl_->filters.data() + static_cast<std::size_t>(m) * kBins;
        int first = 0;
        while (first < kBins && row[first] == 0.0f) ++first;
        int last = kBins;
        while (last > first && row[last - 1] == 0.0f) --last;
        impl_->bands.push_back({first, std::vector<float>(row + first, row + last)});
    }
    impl_->hann.resize(kFftSize);
    for (int n = 0; n < kFftSize; ++n) {
        impl_->hann[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kFftSize));
    }
    // Planned on scratch arrays from fftwf_malloc: the per-call arrays come from
    // it too, so they share the alignment the plan was made for.
    auto in = fftw_alloc<float>(kFftSize);
    auto out = fftw_alloc<fftwf_complex>(kBins);
    std::lock_guard lock(planner_mutex());
    impl_->plan = fftwf_plan_dft_r2c_1d(kFftSize, in.get(), out.get(), FFTW_MEASURE | FFTW_DESTROY_INPUT);
    if (impl_->plan == nullptr) throw std::runtime_error("FFTW could not plan the 400-point transform");
}

MelFrontEnd::~MelFrontEnd() = default;
MelFrontEnd::MelFrontEnd(MelFrontEnd&&) noexcept = default;
MelFrontEnd& MelFrontEnd::operator=(MelFrontEnd&&) noexcept = default;

int MelFrontEnd::n_mels() const { return impl_->n_mels; }
const std::vector<float>& MelFrontEnd::filters() const { return impl_->filters; }

std::vector<float> MelFrontEnd::window(std::span<const float> samples, int frames) const {
    const Impl& d = *impl_;
    if (frames <= 0) return {};
    const auto n = static_cast<std::ptrdiff_t>(samples.size());
    // The reference's signal: the samples then zeros, reflected (without repeating
    // the edge) before its start. Its reflected end lies beyond every frame of a
    // window, past the whole window of zeros appended, so it is zeros here.
    auto at = [&](std::ptrdiff_t i) -> float {
        if (i < 0) i = -i;
        return i < n ? samples[static_cast<std::size_t>(i)] : 0.0f;
    };

    auto in = fftw_alloc<float>(kFftSize);
    auto spectrum = fftw_alloc<fftwf_complex>(kBins);
    std::vector<float> power(kBins);
    std::vector<float> out(static_cast<std::size_t>(d.n_mels) * static_cast<std::size_t>(frames));
    float top = -std::numeric_limits<float>::infinity();

    for (int t = 0; t < frames; ++t) {
        const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(t) * kHopLength - kPad;
        float* frame = in.get();
        if (start >= 0 && start + kFftSize <= n) {
            const float* src = samples.data() + start;
            for (int i = 0; i < kFftSize; ++i) frame[i] = src[i] * d.hann[i];
        } else {
            for (int i = 0; i < kFftSize; ++i) frame[i] = at(start + i) * d.hann[i];
        }
        fftwf_execute_dft_r2c(d.plan, frame, spectrum.get());
        const fftwf_complex* s = spectrum.get();
        for (int k = 0; k < kBins; ++k) power[k] = s[k][0] * s[k][0] + s[k][1] * s[k][1];
        for (int m = 0; m < d.n_mels; ++m) {
            const Impl::Band& band = d.bands[m];
            const float* p = power.data() + band.first;
            float sum = 0.0f;
            for (std::size_t k = 0; k < band.weights.size(); ++k) sum += band.weights[k] * p[k];
            const float v = std::log10(std::max(sum, 1e-10f));
            out[static_cast<std::size_t>(m) * frames + t] = v;
            top = std::max(top, v);
        }
    }
    // Dynamic range of 80 dB below the loudest value of this window, then scaled to
    // about [-1, 1].
    const float floor = top - 8.0f;
    for (float& v : out) v = (std::max(v, floor) + 4.0f) / 4.0f;
    return out;
}

void pcm16_to_float(std::span<const std::int16_t> samples, std::vector<float>& out) {
    out.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
}

}  // namespace sotto::whisper

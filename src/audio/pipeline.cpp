/*
 * Turns one device buffer into a chunk ready to send: channels are averaged, the rate is
 * converted, the input level is stored and the samples are written out as bytes. Float buffers are
 * first converted to 16-bit samples and then take the same path. The conversions keep nothing
 * between calls, so each buffer is resampled on its own. The level is a single atomic, which lets
 * other threads read it without a lock, and FrameAssembler holds back incomplete frames before
 * conversion starts.
 */
#include "audio/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/capture.hpp"

namespace sotto::audio {

std::atomic<std::uint8_t> VOLUME_LEVEL{0};

std::string_view sample_format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
        case SampleFormat::Other: break;
    }
    // Reached for Other and for values outside the enum. With no default case above, a compiler
    // can warn when a new format is left out.
    return "Other";
}

std::optional<StreamConfig> find_matching_config(std::span<const SupportedConfigRange> ranges,
                                                 std::uint32_t target_rate) {
    auto covers = [target_rate](const SupportedConfigRange& r) {
        return r.min_sample_rate <= target_rate && target_rate <= r.max_sample_rate;
    };
    auto at_target = [target_rate](const SupportedConfigRange& r) {
        return StreamConfig{r.channels, target_rate, r.sample_format};
    };
    for (const auto& r : ranges)
        if (r.channels == 1 && r.sample_format == SampleFormat::I16 && covers(r)) return at_target(r);
    // From this pass on the result may have several channels, so the caller has to set up
    // downmixing from the returned count.
    for (const auto& r : ranges)
        if (r.sample_format == SampleFormat::I16 && covers(r)) return at_target(r);
    for (const auto& r : ranges)
        if (covers(r)) return at_target(r);
    return std::nullopt;
}

namespace {
// Truncation toward zero with saturation to the 16-bit range; NaN becomes 0.
template <typename F>
std::int16_t saturate_i16(F v) {
    if (std::isnan(v)) return 0;
    // The bounds are tested before the cast because converting an out-of-range floating-point
    // value to an integer is undefined behaviour.
    if (v >= F(32767)) return 32767;
    if (v <= F(-32768)) return -32768;
    return static_cast<std::int16_t>(v);  // truncates toward zero
}
}  // namespace

std::int16_t f32_to_i16(float sample) {
    if (std::isnan(sample)) return 0;
    // For example, 0.5 scales to 16383.5 and is stored as 16383. Full negative scale gives -32767,
    // so -32768 is never produced here.
    const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;  // single precision on purpose
    return saturate_i16(scaled);
}

std::vector<std::int16_t> f32_to_i16_samples(std::span<const float> samples) {
    std::vector<std::int16_t> out;
    out.reserve(samples.size());
    for (float s : samples) out.push_back(f32_to_i16(s));
    return out;
}

std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels) {
    std::vector<std::int16_t> out;
    if (channels == 0) return out;
    const std::size_t frames = samples.size() / channels;
    out.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        // 32 bits are enough for any channel count: 65535 samples of -32768 add up to -2147450880.
        std::int32_t sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        out.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels)));
    }
    return out;
}

std::vector<std::int16_t> simple_resample(std::span<const std::int16_t> samples, std::uint32_t from_rate,
                                          std::uint32_t to_rate) {
    if (samples.empty() || from_rate == to_rate) return {samples.begin(), samples.end()};
    // A zero rate has no meaningful output (and would ask for an unbounded buffer).
    if (from_rate == 0 || to_rate == 0) return {};
    // Input samples per output sample. From 48000 to 16000 it is 3, so 481 samples give
    // ceil(160.33) = 161.
    const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    const auto n = samples.size();
    const auto out_len = static_cast<std::size_t>(std::ceil(static_cast<double>(n) / ratio));
    std::vector<std::int16_t> out;
    out.reserve(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        const double position = static_cast<double>(i) * ratio;
        const auto idx = static_cast<std::size_t>(position);
        const double frac = position - static_cast<double>(idx);
        if (idx + 1 < n) {
            const double v =
                static_cast<double>(samples[idx]) * (1.0 - frac) + static_cast<double>(samples[idx + 1]) * frac;
            out.push_back(saturate_i16(v));
        } else if (idx < n) {
            // The last position may have no right neighbour to interpolate with, so the final
            // sample is repeated. With 481 samples and ratio 3, output 160 falls on index 480, the
            // last one.
            out.push_back(samples[idx]);
        }
    }
    return out;
}

std::vector<std::int16_t> process_samples_i16(std::span<const std::int16_t> samples, std::uint16_t channels,
                                              std::uint32_t device_rate, std::uint32_t target_rate, bool needs_resample,
                                              bool needs_downmix) {
    // Downmixing has to come first: the resampler treats neighbouring samples as consecutive in
    // time and would blend channels of interleaved data.
    std::vector<std::int16_t> mono = (needs_downmix && channels > 1)
                                         ? downmix_to_mono(samples, channels)
                                         : std::vector<std::int16_t>(samples.begin(), samples.end());
    if (needs_resample && device_rate != target_rate) return simple_resample(mono, device_rate, target_rate);
    return mono;
}

std::vector<std::uint8_t> i16_to_le_bytes(std::span<const std::int16_t> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through unsigned keeps the bit pattern: -2 becomes 0xFFFE and is written as FE, FF
        // on any host byte order.
        const auto u = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return out;
}

void update_volume_level(std::span<const std::int16_t> samples) {
    if (samples.empty()) return;
    double sum = 0.0;
    for (std::int16_t s : samples) {
        const double d = s;
        sum += d * d;
    }
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    std::uint8_t level = 0;
    // Silence would make the logarithm minus infinity, so an RMS below 1 stays at level 0. An RMS
    // of 3276.7 is -20 dB, which maps to 66.67 and is stored as 66.
    if (rms >= 1.0) {
        const double db = 20.0 * std::log10(rms / 32767.0);
        const double scaled = std::clamp((db + 60.0) / 60.0 * 100.0, 0.0, 100.0);
        level = static_cast<std::uint8_t>(scaled);
    }
    // Relaxed order is enough because no other data is published along with the level.
    VOLUME_LEVEL.store(level, std::memory_order_relaxed);
}

std::uint8_t get_volume_level() { return VOLUME_LEVEL.load(std::memory_order_relaxed); }

std::vector<std::uint8_t> FrameAssembler::take() {
    // With 4-byte frames and 10 bytes buffered, 8 are handed out and 2 stay at the front for the
    // next append.
    const std::size_t whole = buf_.size() / frame_bytes_ * frame_bytes_;
    std::vector<std::uint8_t> out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(whole));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(whole));
    return out;
}

std::optional<AudioChunk> convert_buffer_i16(const ConversionParams& p, std::span<const std::int16_t> samples) {
    const auto processed =
        process_samples_i16(samples, p.channels, p.device_rate, p.target_rate, p.needs_resample, p.needs_downmix);
    if (processed.empty()) return std::nullopt;
    // Measured after downmixing and resampling, so the level describes the audio in the chunk, not
    // the raw device buffer.
    update_volume_level(processed);
    return i16_to_le_bytes(processed);
}

std::optional<AudioChunk> convert_buffer_f32(const ConversionParams& p, std::span<const float> samples) {
    // Each channel's sample is clamped before any averaging, so one overdriven channel cannot
    // outweigh the others beyond full scale.
    const auto converted = f32_to_i16_samples(samples);
    return convert_buffer_i16(p, converted);
}

}  // namespace sotto::audio

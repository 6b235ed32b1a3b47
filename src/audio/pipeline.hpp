#pragma once
// The capture pipeline, platform-neutral and pure (except the input level):
// device buffers in the device's format, channel count and rate become 16-bit
// little-endian mono chunks at the target rate.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "session/events.hpp"

namespace sotto::audio {

// Sample formats an input device may offer (debug names as "I16", "F32", ...).
enum class SampleFormat { I8, I16, I24, I32, U8, U16, U32, F32, F64, Other };
std::string_view sample_format_name(SampleFormat f);

// One range of input configurations the device supports.
struct SupportedConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    SampleFormat sample_format = SampleFormat::I16;
    friend bool operator==(const SupportedConfigRange&, const SupportedConfigRange&) = default;
};

// One concrete input configuration.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::I16;
    friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// Three passes over `ranges` in order: mono 16-bit, then any 16-bit, then anything,
// each covering `target_rate`; the first hit is returned at exactly `target_rate`.
std::optional<StreamConfig> find_matching_config(std::span<const SupportedConfigRange> ranges,
                                                 std::uint32_t target_rate);

// Clamp to [-1, 1], scale by 32767, truncate toward zero; NaN becomes 0.
std::int16_t f32_to_i16(float sample);
std::vector<std::int16_t> f32_to_i16_samples(std::span<const float> samples);

// Downmix (when asked and channels > 1), then resample (when asked and the rates differ).
std::vector<std::int16_t> process_samples_i16(std::span<const std::int16_t> samples, std::uint16_t channels,
                                              std::uint32_t device_rate, std::uint32_t target_rate, bool needs_resample,
                                              bool needs_downmix);

// Averages each whole frame (sum as 32-bit, division truncating toward zero);
// a trailing partial frame is dropped.
std::vector<std::int16_t> downmix_to_mono(std::span<const std::int16_t> samples, std::uint16_t channels);

// Stateless linear interpolation from `from_rate` to `to_rate`; output length is
// ceil(n / (from/to)), values truncated toward zero and saturated.
std::vector<std::int16_t> simple_resample(std::span<const std::int16_t> samples, std::uint32_t from_rate,
                                          std::uint32_t to_rate);

// Two bytes per sample, low byte first.
std::vector<std::uint8_t> i16_to_le_bytes(std::span<const std::int16_t> samples);

// The input level 0-100 (relaxed); written only by update_volume_level.
extern std::atomic<std::uint8_t> VOLUME_LEVEL;

// Stores the level of `samples` (RMS in dBFS mapped linearly from -60..0 to 0..100);
// an empty buffer leaves the level untouched.
void update_volume_level(std::span<const std::int16_t> samples);

// What the data callback knows about its stream.
struct ConversionParams {
    std::uint16_t channels = 1;
    std::uint32_t device_rate = 0;
    std::uint32_t target_rate = 0;
    bool needs_resample = false;
    bool needs_downmix = false;

    static ConversionParams for_stream(std::uint16_t channels, std::uint32_t device_rate, std::uint32_t target_rate) {
        return {channels, device_rate, target_rate, target_rate != device_rate, channels > 1};
    }
};

// Joins the byte fragments the audio server hands to one callback with the partial
// frame left over from the previous callback, and gives out whole frames only, so
// that no sample is ever split across two chunks.
class FrameAssembler {
public:
    explicit FrameAssembler(std::size_t frame_bytes) : frame_bytes_(frame_bytes == 0 ? 1 : frame_bytes) {}
    void append(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
    // A gap in the data: a partial frame before it cannot be completed by what follows.
    void hole() { buf_.resize(buf_.size() / frame_bytes_ * frame_bytes_); }
    // Every whole frame collected so far; a trailing partial frame stays for later.
    std::vector<std::uint8_t> take();
    std::size_t pending() const { return buf_.size(); }

private:
    std::size_t frame_bytes_;
    std::vector<std::uint8_t> buf_;
};

// The per-buffer pipeline up to the hand-off: process, update the level, encode.
// nullopt when the processed buffer is empty (nothing to send, level untouched).
std::optional<AudioChunk> convert_buffer_i16(const ConversionParams& p, std::span<const std::int16_t> samples);
std::optional<AudioChunk> convert_buffer_f32(const ConversionParams& p, std::span<const float> samples);

}  // namespace sotto::audio

#pragma once
// WAV files for the command-line tools: reading 16-bit PCM or 32-bit float files
// of any rate and channel count, writing 16-bit mono PCM.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sotto::tools {

struct WavAudio {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::vector<std::int16_t> samples;  // interleaved; float files already converted to 16-bit
};

// The sample rates a file may declare: outside them a rate is a damaged or
// hostile header, and converting it would ask for absurd amounts of memory.
inline constexpr std::uint32_t kMinWavRate = 8000;
inline constexpr std::uint32_t kMaxWavRate = 384000;

// Parses a RIFF/WAVE file (format 1 with 16 bits, format 3 with 32 bits, or the
// extensible form of either) at kMinWavRate to kMaxWavRate Hz. Float samples are converted with the capture
// pipeline's conversion. A data size larger than the file (streamed WAV) is cut to
// what is there.
Result<WavAudio> parse_wav(std::string_view bytes);
Result<WavAudio> read_wav_file(const std::filesystem::path& path);

// A 16-bit PCM WAV file holding `pcm` (16-bit little-endian samples).
std::string make_wav(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate, std::uint16_t channels = 1);

}  // namespace sotto::tools

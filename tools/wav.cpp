/*
 * Turns WAV bytes into interleaved 16-bit samples and wraps raw PCM in a WAV header. Reading walks
 * the RIFF chunks in file order: the fmt chunk sets how samples are decoded, and the first data
 * chunk ends the walk with a result or an error. Loading from disk adds the path to parse errors.
 * All multi-byte fields pass through the little-endian helpers, so the host's byte order doesn't
 * matter.
 */
#include "tools/wav.hpp"

#include <cstring>

#include <fmt/format.h>

#include "audio/pipeline.hpp"
#include "common/fs.hpp"

namespace sotto::tools {
namespace {

std::uint16_t u16le(std::string_view b, std::size_t at) {
    // No bounds check here: callers must ensure at + 1 is inside b. The unsigned char casts keep
    // bytes of 0x80 and up from sign-extending into the other half.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32le(std::string_view b, std::size_t at) {
    // The high half is widened before the shift; as a promoted int, 0x8000 << 16 would not fit.
    return static_cast<std::uint32_t>(u16le(b, at)) | (static_cast<std::uint32_t>(u16le(b, at + 2)) << 16);
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

Result<WavAudio> parse_wav(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return Error("not a RIFF/WAVE file");
    bool have_fmt = false;
    std::uint16_t format = 0;
    std::uint16_t bits = 0;
    WavAudio out;
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const auto id = b.substr(pos, 4);
        const std::size_t size = u32le(b, pos + 4);
        const std::size_t body = pos + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > b.size()) return Error("truncated fmt chunk");
            format = u16le(b, body);
            out.channels = u16le(b, body + 2);
            out.sample_rate = u32le(b, body + 4);
            bits = u16le(b, body + 14);
            if (format == kFormatExtensible) {
                // The sub-format sits at offset 24 of the body, beyond the 16 bytes checked above,
                // so the longer form needs its own check.
                if (size < 40 || body + 40 > b.size()) return Error("truncated extensible fmt chunk");
                format = u16le(b, body + 24);  // first two bytes of the sub-format GUID
            }
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) return Error("data chunk before fmt chunk");
            if (out.channels == 0) return Error("zero channels");
            if (out.sample_rate < kMinWavRate || out.sample_rate > kMaxWavRate)
                return Error(fmt::format("unsupported sample rate {} Hz: expected {} to {} Hz", out.sample_rate,
                                         kMinWavRate, kMaxWavRate));
            // The loop condition guarantees body <= b.size(), so the subtraction can't wrap. With
            // 1000 bytes left and a declared size of 0xFFFFFFFF, available is 1000.
            const std::size_t available = std::min(size, b.size() - body);
            const auto data = b.substr(body, available);
            if (format == kFormatPcm && bits == 16) {
                // Integer division drops an incomplete last sample: 7 bytes give 3 samples.
                out.samples.resize(data.size() / 2);
                for (std::size_t i = 0; i < out.samples.size(); ++i) {
                    out.samples[i] = static_cast<std::int16_t>(u16le(data, 2 * i));
                }
            } else if (format == kFormatFloat && bits == 32) {
                std::vector<float> floats(data.size() / 4);
                for (std::size_t i = 0; i < floats.size(); ++i) {
                    const std::uint32_t raw = u32le(data, 4 * i);
                    // Copies the bit pattern; a cast would convert the integer's value instead.
                    std::memcpy(&floats[i], &raw, sizeof raw);
                }
                out.samples = audio::f32_to_i16_samples(floats);
            } else {
                return Error(
                    fmt::format("unsupported sample format (format {}, {} bits): only 16-bit PCM and "
                                "32-bit float are read",
                                format, bits));
            }
            return out;
        }
        // For example, a 5-byte chunk with its body at 20 puts the next header at 26.
        pos = body + size + (size & 1);  // chunks are padded to an even size
    }
    return Error(have_fmt ? "no data chunk" : "no fmt chunk");
}

Result<WavAudio> read_wav_file(const std::filesystem::path& path) {
    auto bytes = read_file(path, fmt::format("cannot read {}", path.string()));
    if (!bytes) return bytes.take_error();
    auto wav = parse_wav(*bytes);
    if (!wav) return Error::wrap(fmt::format("cannot read {}", path.string()), wav.error());
    return wav;
}

std::string make_wav(std::span<const std::uint8_t> pcm, std::uint32_t sample_rate, std::uint16_t channels) {
    std::string out;
    out.reserve(44 + pcm.size());
    out += "RIFF";
    // Counts everything after this field: 4 for WAVE, 24 for the fmt chunk, 8 for the data header,
    // then the samples. 3200 bytes of PCM give 3236.
    put32(out, static_cast<std::uint32_t>(36 + pcm.size()));
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, kFormatPcm);
    put16(out, channels);
    put32(out, sample_rate);
    // Bytes per second: 16000 Hz mono gives 32000.
    put32(out, sample_rate * channels * 2);
    put16(out, static_cast<std::uint16_t>(channels * 2));
    put16(out, 16);
    out += "data";
    put32(out, static_cast<std::uint32_t>(pcm.size()));
    out.append(reinterpret_cast<const char*>(pcm.data()), pcm.size());
    if (pcm.size() & 1) out.push_back('\0');
    return out;
}

}  // namespace sotto::tools

/*
 * Checks parse_wav and make_wav on files held in memory, without touching the disk. A small
 * builder assembles headers byte by byte, including ones that make_wav is not asked for here:
 * other formats, the extensible layout, extra chunks and a false data size. The reader's samples,
 * or the full text of its error, are then compared with expected values. Float samples are also
 * held against the audio pipeline's own conversion, and a last test sends make_wav's output back
 * through the reader.
 */
#include "tools/wav.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "audio/pipeline.hpp"

namespace sotto::tools {
namespace {

// Low byte first, as WAV requires, whatever the host's byte order.
void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// A WAV file with the given fmt chunk fields and data bytes, plus optional chunks before the data.
std::string wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                const std::string& data, const std::string& before_data = "", bool extensible = false,
                std::optional<std::uint32_t> data_size = std::nullopt) {
    std::string fmt;
    // In the extensible layout the tag is 0xFFFE and the real format moves into the sub-format
    // field further down.
    put16(fmt, extensible ? 0xFFFE : format);
    put16(fmt, channels);
    put32(fmt, rate);
    // Bytes per second, for example 44100 * 2 * 16 / 8 = 176400. For extreme rates the unsigned
    // product wraps, which is well defined.
    put32(fmt, rate * channels * bits / 8);
    put16(fmt, static_cast<std::uint16_t>(channels * bits / 8));
    put16(fmt, bits);
    if (extensible) {
        // The extension is 22 bytes: 2 for the valid bits, 4 for the channel mask and 16 for the
        // GUID.
        put16(fmt, 22);
        put16(fmt, bits);
        put32(fmt, 0);
        put16(fmt, format);  // sub-format GUID, first two bytes
        // The explicit length is needed because the text contains zero bytes; a plain C string
        // would end at the first one.
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string body = "WAVE";
    body += "fmt ";
    put32(body, static_cast<std::uint32_t>(fmt.size()));
    body += fmt;
    body += before_data;
    body += "data";
    // Only the declared size can be overridden; the bytes that follow stay as given.
    put32(body, data_size.value_or(static_cast<std::uint32_t>(data.size())));
    body += data;
    std::string out = "RIFF";
    put32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

std::string i16_bytes(std::initializer_list<std::int16_t> v) {
    std::string s;
    // The cast keeps the two's complement bits: -2 becomes 0xFFFE, written as FE FF.
    for (auto x : v) put16(s, static_cast<std::uint16_t>(x));
    return s;
}

std::string f32_bytes(std::initializer_list<float> v) {
    std::string s;
    for (float x : v) {
        std::uint32_t raw;
        std::memcpy(&raw, &x, 4);
        put32(s, raw);
    }
    return s;
}

TEST(Wav, ReadsSixteenBitPcmOfAnyShape) {
    // Six values in two channels are three frames, with both 16-bit extremes among them; the
    // reader must keep them interleaved.
    const auto data = i16_bytes({1, -2, 32767, -32768, 5, 6});
    for (bool ext : {false, true}) {
        auto w = parse_wav(wav(1, 2, 44100, 16, data, "", ext));
        ASSERT_TRUE(w.ok()) << w.error().full();
        EXPECT_EQ(w->channels, 2);
        EXPECT_EQ(w->sample_rate, 44100u);
        EXPECT_EQ(w->samples, (std::vector<std::int16_t>{1, -2, 32767, -32768, 5, 6}));
    }
    // Unknown chunks (odd sizes are padded) are skipped.
    std::string list = "LIST";
    // The declared size is 3 although 4 bytes follow, since padding is not counted. A reader that
    // skipped only 3 would look for the next chunk one byte early.
    put32(list, 3);
    list += std::string("abc\0", 4);
    auto w = parse_wav(wav(1, 1, 8000, 16, i16_bytes({7, 8}), list));
    ASSERT_TRUE(w.ok()) << w.error().full();
    EXPECT_EQ(w->samples, (std::vector<std::int16_t>{7, 8}));
    // A streamed file whose data size is unknown: everything that is there.
    w = parse_wav(wav(1, 1, 8000, 16, i16_bytes({7, 8, 9}), "", false, 0xFFFFFFFFu));
    ASSERT_TRUE(w.ok()) << w.error().full();
    EXPECT_EQ(w->samples.size(), 3u);
}

TEST(Wav, SampleRatesFromEightTo384KilohertzOnly) {
    const std::string range = ": expected 8000 to 384000 Hz";
    const struct {
        std::uint32_t rate;
        const char* refused;  // nullptr: read
    } cases[] = {
        {0, "unsupported sample rate 0 Hz"},
        {1, "unsupported sample rate 1 Hz"},
        {7999, "unsupported sample rate 7999 Hz"},
        {8000, nullptr},
        {384000, nullptr},
        {384001, "unsupported sample rate 384001 Hz"},
        {0xFFFFFFFFu, "unsupported sample rate 4294967295 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        for (const std::uint16_t format : {1, 3}) {
            // Eight zero bytes are whole samples in both formats, four 16-bit or two float, so
            // only the rate can cause a refusal.
            const auto w = parse_wav(wav(format, 1, c.rate, format == 1 ? 16 : 32, std::string(8, '\0')));
            if (c.refused == nullptr) {
                ASSERT_TRUE(w.ok()) << w.error().full();
                EXPECT_EQ(w->sample_rate, c.rate);
            } else {
                ASSERT_FALSE(w.ok());
                EXPECT_EQ(w.error().full(), c.refused + range);
            }
        }
    }
}

TEST(Wav, ConvertsFloatWithThePipelinesConversion) {
    const std::vector<float> in{0.0f, 0.5f, -1.0f, 2.0f, -0.25f, 1e-9f};
    // These must stay the same values as in the file built below.
    const auto expected = audio::f32_to_i16_samples(in);
    for (bool ext : {false, true}) {
        auto w = parse_wav(wav(3, 3, 48000, 32, f32_bytes({0.0f, 0.5f, -1.0f, 2.0f, -0.25f, 1e-9f}), "", ext));
        ASSERT_TRUE(w.ok()) << w.error().full();
        EXPECT_EQ(w->channels, 3);
        EXPECT_EQ(w->samples, expected);
        // Fixed numbers catch a change in the shared conversion, which would move both sides of
        // the comparison above: 0.5 * 32767 = 16383.5 loses its fraction, and 2.0 is held at the
        // maximum.
        EXPECT_EQ(w->samples[1], 16383);
        EXPECT_EQ(w->samples[3], 32767);
    }
}

TEST(Wav, RejectsWhatItCannotRead) {
    const std::pair<std::string, std::string> cases[] = {
        {"not a wav file at all", "not a RIFF/WAVE file"},
        {wav(1, 1, 16000, 8, "ab"),
         "unsupported sample format (format 1, 8 bits): only 16-bit PCM and 32-bit float are read"},
        {wav(1, 1, 16000, 24, "abc"),
         "unsupported sample format (format 1, 24 bits): only 16-bit PCM and 32-bit float are read"},
        {wav(3, 1, 16000, 64, "abcdefgh"),
         "unsupported sample format (format 3, 64 bits): only 16-bit PCM and 32-bit float are read"},
        {wav(1, 0, 16000, 16, "ab"), "zero channels"},
        {wav(1, 1, 16000, 16, "ab").substr(0, 36), "no data chunk"},
    };
    for (const auto& [bytes, message] : cases) {
        auto w = parse_wav(bytes);
        ASSERT_FALSE(w.ok()) << message;
        EXPECT_EQ(w.error().full(), message);
    }
}

TEST(Wav, WritesSixteenBitMonoThatReadsBack) {
    const std::vector<std::int16_t> samples{0, 1, -1, 1000, -32768};
    const auto bytes = audio::i16_to_le_bytes(samples);
    const auto file = make_wav(bytes, 16000);
    // The header is 12 + 24 + 8 = 44 bytes, so five samples give a file of 54.
    EXPECT_EQ(file.size(), 44 + bytes.size());
    auto w = parse_wav(file);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->channels, 1);
    EXPECT_EQ(w->sample_rate, 16000u);
    EXPECT_EQ(w->samples, samples);
}

}  // namespace
}  // namespace sotto::tools

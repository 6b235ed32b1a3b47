/*
 * Pins down how captured audio buffers become 16 kHz mono bytes. Interleaved frames are averaged
 * to one channel, resampled by linear interpolation and written out low byte first, with float
 * input turned into 16-bit samples on the way. The steps are checked alone, often through tables
 * of cases, and then together through ConversionParams and the convert_buffer functions, which
 * return nothing when no sample is left. Converting also updates one global input level that
 * outlives a test, so tests that expect it to stay put set it first. Frame assembly and the choice
 * of a stream configuration are tested on their own.
 */
#include "audio/pipeline.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture.hpp"

namespace {

using namespace sotto::audio;
using Samples = std::vector<std::int16_t>;

// ---- resampling and downmixing ---------------------------------------------------

TEST(Pipeline, StereoAt48kTo16kAveragesFramesAndKeepsEveryThird) {
    // 480 stereo frames; left = 2k, right = 2k + 2 (mean 2k + 1, exact).
    Samples interleaved;
    for (int k = 0; k < 480; ++k) {
        interleaved.push_back(static_cast<std::int16_t>(2 * k));
        interleaved.push_back(static_cast<std::int16_t>(2 * k + 2));
    }
    const auto mono = downmix_to_mono(interleaved, 2);
    ASSERT_EQ(mono.size(), 480u);
    // 48000 / 16000 is 3, so output i is read exactly at position 3i and no interpolation takes
    // part: out[1] is mono[3] = 7.
    const auto out = process_samples_i16(interleaved, 2, 48000, 16000, true, true);
    // The length must hold before the loop indexes mono: 160 outputs reach up to mono[477], inside
    // its 480 entries.
    ASSERT_EQ(out.size(), 160u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], mono[3 * i]) << "index " << i;
}

TEST(Pipeline, ResampleLengthsAndValues) {
    struct Case {
        const char* name;
        Samples in;
        std::uint32_t from, to;
        std::size_t expected_len;
        Samples expected;  // empty: only the length is checked
    };
    const std::vector<Case> cases = {
        {"44.1k 512 samples", Samples(512, 7), 44100, 16000, 186, {}},
        {"44.1k 441 samples", Samples(441, 7), 44100, 16000, 160, {}},
        {"upsampling uses the last sample unchanged",
         {0, 100, 200, 300},
         8000,
         16000,
         8,
         {0, 50, 100, 150, 200, 250, 300, 300}},
        {"interpolation truncates toward zero", {0, -5, -10}, 48000, 32000, 2, {0, -7}},
        {"equal rates copy", {1, -2, 3}, 16000, 16000, 3, {1, -2, 3}},
        {"empty stays empty", {}, 48000, 16000, 0, {}},
        {"single sample downsampled", {42}, 48000, 16000, 1, {42}},
        {"extremes interpolate without overflow", {32767, -32768}, 16000, 32000, 4, {32767, 0, -32768, -32768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = simple_resample(c.in, c.from, c.to);
        EXPECT_EQ(out.size(), c.expected_len);
        // For the row with empty input, the expected length of 0 already settles the content.
        if (!c.expected.empty()) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST(Pipeline, ResampleIsStatelessPerBuffer) {
    // Two halves resampled on their own are not the whole resampled at once:
    // every buffer starts again at position 0.
    const Samples a = {0, 30, 60}, b = {90, 120, 150};
    // Both calls read positions 0 and 1.5 of their own input, so the second gives 90 and then 120
    // + 0.5 * 30 = 135.
    const auto ra = simple_resample(a, 48000, 32000), rb = simple_resample(b, 48000, 32000);
    EXPECT_EQ(ra, (Samples{0, 45}));
    EXPECT_EQ(rb, (Samples{90, 135}));
}

TEST(Pipeline, DownmixTruncatesTowardZeroAndDropsPartialFrames) {
    // -3 / 2 must give -1, as C++ integer division does; rounding down would give -2.
    EXPECT_EQ(downmix_to_mono(Samples{-3, 0, 3, 0}, 2), (Samples{-1, 1}));
    // The frame sums are 65534 and -65536, so they have to be held in a type wider than the
    // samples before the division.
    EXPECT_EQ(downmix_to_mono(Samples{32767, 32767, -32768, -32768}, 2), (Samples{32767, -32768}));
    EXPECT_EQ(downmix_to_mono(Samples{1, 2, 4, 10, 20}, 3), (Samples{2}));  // 7/3, trailing 10, 20 dropped
    EXPECT_EQ(downmix_to_mono(Samples{5}, 2), Samples{});
}

TEST(Pipeline, ProcessHonoursTheFlags) {
    const Samples stereo = {10, 20, 30, 40};
    // Downmix only when asked and there is more than one channel.
    EXPECT_EQ(process_samples_i16(stereo, 2, 16000, 16000, false, true), (Samples{15, 35}));
    // With downmixing off the channels stay interleaved, so all four samples come back.
    EXPECT_EQ(process_samples_i16(stereo, 2, 16000, 16000, false, false), stereo);
    EXPECT_EQ(process_samples_i16(stereo, 1, 16000, 16000, false, true), stereo);
    // Resample only when asked and the rates differ.
    EXPECT_EQ(process_samples_i16(stereo, 1, 32000, 16000, false, false), stereo);
    // A ratio of 2 reads positions 0 and 2, which hold 10 and 30.
    EXPECT_EQ(process_samples_i16(stereo, 1, 32000, 16000, true, false), (Samples{10, 30}));
    EXPECT_EQ(process_samples_i16(stereo, 1, 16000, 16000, true, false), stereo);
}

TEST(Pipeline, MatchingConfigPassesThroughUnchanged) {
    Samples in;
    // The values run from -30500 to 30134, so the cast loses nothing and both signs are covered.
    for (int i = -500; i < 500; i += 7) in.push_back(static_cast<std::int16_t>(i * 61));
    const auto p = ConversionParams::for_stream(1, 16000, 16000);
    EXPECT_FALSE(p.needs_resample);
    EXPECT_FALSE(p.needs_downmix);
    // With neither step needed, conversion comes down to serializing the samples, so
    // i16_to_le_bytes on the raw input gives the expected chunk.
    const auto chunk = convert_buffer_i16(p, in);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(*chunk, i16_to_le_bytes(in));
}

// ---- sample conversion -----------------------------------------------------------

TEST(Pipeline, FloatToI16) {
    // Input is limited to -1..1, multiplied by 32767 and truncated: 0.5 gives 16383.5, then 16383.
    // Both signs share that scale, so -1.0 ends at -32767, not -32768. NaN has to be caught before
    // the cast, because converting it to an integer is undefined in C++.
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {2.0f, 32767},
        {-2.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.0f, 0},
        {1e-6f, 0},
        {-1e-6f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_to_i16(c.in), c.out) << "input " << c.in;
    const std::vector<float> buf = {1.0f, -1.0f, 2.0f, 0.5f};
    EXPECT_EQ(f32_to_i16_samples(buf), (Samples{32767, -32767, 32767, 16383}));
}

TEST(Pipeline, LittleEndianBytes) {
    EXPECT_EQ(i16_to_le_bytes(Samples{0x1234, -2, -32768, 32767}),
              (std::vector<std::uint8_t>{0x34, 0x12, 0xFE, 0xFF, 0x00, 0x80, 0xFF, 0x7F}));
    EXPECT_TRUE(i16_to_le_bytes(Samples{}).empty());
}

// ---- frame assembly ------------------------------------------------------------------

TEST(Pipeline, FrameAssemblerNeverSplitsASample) {
    using Bytes = std::vector<std::uint8_t>;
    {
        SCOPED_TRACE("16-bit mono: an odd trailing byte waits for the next callback");
        // The argument is the frame size in bytes. take() hands out the whole frames gathered so
        // far and keeps the remainder pending.
        FrameAssembler a(2);
        a.append(Bytes{1, 2, 3});
        EXPECT_EQ(a.take(), (Bytes{1, 2}));
        EXPECT_EQ(a.pending(), 1u);
        a.append(Bytes{4});
        a.append(Bytes{5, 6, 7});  // several fragments in one callback
        // The carried byte 3 joins 4 to 7: five bytes make two whole samples, and 7 waits again.
        EXPECT_EQ(a.take(), (Bytes{3, 4, 5, 6}));
        EXPECT_EQ(a.take(), Bytes{});  // nothing whole left: no chunk
        a.append(Bytes{8});
        EXPECT_EQ(a.take(), (Bytes{7, 8}));
    }
    {
        SCOPED_TRACE("float stereo: partial frames of 8 bytes are carried");
        FrameAssembler a(8);
        Bytes first(13);
        for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i);
        a.append(first);
        // 13 bytes hold one frame and leave 5. Two more make 7, still short of 8; three more make
        // 10, so one frame goes out and 2 bytes stay.
        EXPECT_EQ(a.take().size(), 8u);
        a.append(Bytes{13, 14});
        EXPECT_EQ(a.take(), Bytes{});
        a.append(Bytes{15, 16, 17});
        EXPECT_EQ(a.take(), (Bytes{8, 9, 10, 11, 12, 13, 14, 15}));
        EXPECT_EQ(a.pending(), 2u);
    }
    {
        SCOPED_TRACE("a hole drops the partial frame before it");
        FrameAssembler a(2);
        a.append(Bytes{1, 2, 3});
        // Byte 3 lost its other half in the gap. If kept, it would pair with the first 9 and shift
        // all later samples by one byte. The whole sample 1, 2 survives.
        a.hole();
        a.append(Bytes{9, 9});
        EXPECT_EQ(a.take(), (Bytes{1, 2, 9, 9}));
    }
}

// ---- input level -------------------------------------------------------------------

TEST(Pipeline, VolumeLevel) {
    // The level maps -60..0 dBFS of the RMS onto 0..100 and truncates: an RMS of 1000 is about
    // -30.3 dBFS, and (60 - 30.3) / 60 gives 49. RMS rather than the mean is what keeps the
    // alternating signal from reading as silence.
    struct Case {
        const char* name;
        Samples in;
        std::uint8_t level;
    };
    const std::vector<Case> cases = {
        {"full scale", Samples(480, 32767), 100},
        {"1000", Samples(480, 1000), 49},
        {"silence", Samples(480, 0), 0},
        {"negative full scale clamps to 100", Samples(480, -32768), 100},
        {"-60 dBFS and below", Samples(480, 32), 0},
        {"rms below 1", Samples{1, 0, 0, 0}, 0},
        {"alternating sign", {1000, -1000, 1000, -1000}, 49},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No case expects 77, so a level left unwritten, even for silence, shows up as a failure.
        VOLUME_LEVEL.store(77);
        update_volume_level(c.in);
        EXPECT_EQ(get_volume_level(), c.level);
    }
    // An empty buffer leaves the previous level in place.
    update_volume_level(Samples(480, 1000));
    update_volume_level(Samples{});
    EXPECT_EQ(get_volume_level(), 49);
}

TEST(Pipeline, EmptyProcessedBufferSendsNothingAndKeepsTheLevel) {
    update_volume_level(Samples(16, 1000));
    ASSERT_EQ(get_volume_level(), 49);
    // One sample of a stereo stream: no whole frame, nothing to send.
    EXPECT_FALSE(convert_buffer_i16(ConversionParams::for_stream(2, 16000, 16000), Samples{5}).has_value());
    EXPECT_FALSE(convert_buffer_f32(ConversionParams::for_stream(1, 48000, 16000), std::vector<float>{}).has_value());
    EXPECT_EQ(get_volume_level(), 49);
}

TEST(Pipeline, FloatStereo48kBufferBecomes16kMonoBytes) {
    std::vector<float> buf;
    for (int i = 0; i < 480; ++i) {
        buf.push_back(1.0f);
        buf.push_back(0.0f);
    }
    const auto chunk = convert_buffer_f32(ConversionParams::for_stream(2, 48000, 16000), buf);
    ASSERT_TRUE(chunk.has_value());
    ASSERT_EQ(chunk->size(), 320u);  // 160 samples
    // (32767 + 0) / 2 = 16383 = 0x3FFF
    EXPECT_EQ((*chunk)[0], 0xFF);
    EXPECT_EQ((*chunk)[1], 0x3F);
    // The level is taken after downmixing: the RMS of the interleaved input would be about -3 dBFS
    // and read 94.
    EXPECT_EQ(get_volume_level(), 89);  // -6.02 dBFS -> 89.97, truncated
}

// ---- configuration choice ------------------------------------------------------------

TEST(Pipeline, FindMatchingConfig) {
    using R = SupportedConfigRange;
    using C = StreamConfig;
    using F = SampleFormat;
    // Each range lists channels, lowest rate, highest rate and format. Within a pass the first
    // match in list order wins, so four channels beat a later stereo range in pass 2. The result
    // carries the target rate itself, not a bound of the range.
    struct Case {
        const char* name;
        std::vector<R> ranges;
        std::uint32_t target;
        std::optional<C> expected;
    };
    const std::vector<Case> cases = {
        {"pass 1: mono 16-bit wins over earlier ranges",
         {{2, 8000, 48000, F::F32}, {2, 8000, 48000, F::I16}, {1, 8000, 48000, F::I16}},
         16000,
         C{1, 16000, F::I16}},
        {"pass 1 skips a mono 16-bit range that misses the rate",
         {{1, 44100, 48000, F::I16}, {1, 8000, 16000, F::I16}},
         16000,
         C{1, 16000, F::I16}},
        {"pass 2: any 16-bit range covering the rate",
         {{1, 8000, 48000, F::F32}, {4, 8000, 48000, F::I16}, {2, 8000, 48000, F::I16}},
         16000,
         C{4, 16000, F::I16}},
        {"pass 3: first range of any format",
         {{1, 44100, 48000, F::I16}, {2, 8000, 48000, F::F32}, {1, 8000, 48000, F::U8}},
         16000,
         C{2, 16000, F::F32}},
        {"bounds are inclusive", {{1, 16000, 16000, F::I16}}, 16000, C{1, 16000, F::I16}},
        {"no range covers the rate", {{1, 44100, 48000, F::I16}, {2, 8000, 11025, F::F32}}, 16000, std::nullopt},
        {"no ranges at all", {}, 16000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_matching_config(c.ranges, c.target), c.expected);
    }
}

TEST(Pipeline, FormatNames) {
    EXPECT_EQ(sample_format_name(SampleFormat::I16), "I16");
    EXPECT_EQ(sample_format_name(SampleFormat::F32), "F32");
    EXPECT_EQ(sample_format_name(SampleFormat::I24), "I24");
}

}  // namespace

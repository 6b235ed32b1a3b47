// The log-mel front end against the reference's features of recorded speech
// (tests/whisper/data/mel_reference.json, written by make_mel_fixture.py), and
// against the filter bank a checkpoint ships.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "speech_files.hpp"
#include "support/test_support.hpp"
#include "whisper/features.hpp"

namespace sotto::whisper {
namespace {

// Checks the log-mel front end against stored reference features of real recordings, against the
// filter table a checkpoint ships, and by properties that need no outside data. The tests that
// rely on recordings or a cached checkpoint skip when these are absent, while the silence and PCM
// tests build their own input. Features and filters are flat arrays with one row per mel bin, so
// bin m at frame t sits at m * frames + t. The sizes are asserted before such indexing, because a
// wrong shape would read out of range.
constexpr double kTolerance = 1e-4;  // after the (x + 4) / 4 scaling

// A missing or malformed fixture makes the parse throw, so the test fails instead of skipping.
nlohmann::json reference_cases() {
    std::ifstream in(std::filesystem::path(SOTTO_SOURCE_DIR) / "tests/whisper/data/mel_reference.json");
    return nlohmann::json::parse(in)["cases"];
}

TEST(MelFrontEnd, MatchesTheReferenceOnRecordedSpeech) {
    if (!std::filesystem::exists(test::kSpeechData)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    // 80 and 128 bins over a whole window (the floor set by the loudest value of
    // 30 s), and the first 150 frames alone (the floor set within them).
    for (const auto& c : reference_cases()) {
        const std::string file = c["file"];
        const int n_mels = c["n_mels"], frames = c["frames"];
        SCOPED_TRACE(file + ", " + std::to_string(n_mels) + " bins, " + std::to_string(frames) + " frames");
        const auto samples = test::load_speech(file);
        ASSERT_FALSE(samples.empty());
        const MelFrontEnd fe(n_mels);
        const auto mel = fe.window(samples, frames);
        ASSERT_EQ(mel.size(), static_cast<std::size_t>(n_mels) * frames);

        // Each entry is a triple of bin, frame and expected value. With 150 frames, bin 2 at frame
        // 5 is element 305. Only the largest difference is kept, so a bad case gives one report
        // instead of one per value.
        double worst = 0;
        for (const auto& v : c["values"]) {
            const int m = v[0], t = v[1];
            const double expected = v[2];
            worst = std::max(worst, std::abs(mel[static_cast<std::size_t>(m) * frames + t] - expected));
        }
        EXPECT_LE(worst, kTolerance) << "largest difference of " << c["values"].size() << " values";
        // The row means take in every frame, so they also notice errors at positions the listed
        // values do not cover.
        for (int m = 0; m < n_mels; ++m) {
            double sum = 0;
            for (int t = 0; t < frames; ++t) sum += mel[static_cast<std::size_t>(m) * frames + t];
            EXPECT_NEAR(sum / frames, c["row_means"][m].get<double>(), kTolerance) << "row " << m;
        }
    }
}

// The checkpoint's own copy of the filter bank, when it has been downloaded.
std::optional<std::filesystem::path> cached_preprocessor_config() {
    // The first variable that is set and not empty wins. HF_HUB_CACHE names the hub folder itself,
    // while the others need a suffix: HF_HOME=/data gives /data/hub.
    std::filesystem::path root;
    if (const char* v = std::getenv("HF_HUB_CACHE"); v && *v) {
        root = v;
    } else if (const char* h = std::getenv("HF_HOME"); h && *h) {
        root = std::filesystem::path(h) / "hub";
    } else if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
        root = std::filesystem::path(x) / "huggingface/hub";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        root = std::filesystem::path(home) / ".cache/huggingface/hub";
    }
    const auto repo = root / "models--openai--whisper-tiny";
    // refs/main holds the name of the snapshot folder. Reading it with >> drops the trailing
    // newline, and a missing or empty file ends in nullopt.
    std::ifstream ref(repo / "refs/main");
    std::string commit;
    if (!(ref >> commit)) return std::nullopt;
    auto file = repo / "snapshots" / commit / "preprocessor_config.json";
    if (!std::filesystem::exists(file)) return std::nullopt;
    return file;
}

TEST(MelFrontEnd, FiltersMatchTheCheckpoints) {
    const auto file = cached_preprocessor_config();
    if (!file) GTEST_SKIP() << "openai/whisper-tiny is not in the Hugging Face cache";
    std::ifstream in(*file);
    const auto config = nlohmann::json::parse(in);
    if (!config.contains("mel_filters")) GTEST_SKIP() << "this checkpoint has no filter bank of its own";
    const auto& rows = config["mel_filters"];
    const MelFrontEnd fe(config["feature_size"].get<int>());
    const auto& filters = fe.filters();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(fe.n_mels()));
    const std::size_t bins = kFftSize / 2 + 1;
    double worst = 0, largest = 0;
    for (std::size_t m = 0; m < rows.size(); ++m) {
        ASSERT_EQ(rows[m].size(), bins);
        for (std::size_t k = 0; k < bins; ++k) {
            const double expected = rows[m][k];
            worst = std::max(worst, std::abs(filters[m * bins + k] - expected));
            largest = std::max(largest, std::abs(expected));
        }
    }
    // The bound is relative to the largest reference weight: if that were 0.02, a difference of
    // 2e-8 would pass.
    EXPECT_LE(worst, 1e-6 * largest);
}

TEST(MelFrontEnd, SilenceSitsAtTheFloor) {
    // Nothing but zeros: every power is clamped to 1e-10, so every value is
    // (log10(1e-10) + 4) / 4, including for inputs shorter than one frame.
    const MelFrontEnd fe(80);
    const std::vector<float> zeros(4000, 0.0f);
    const std::vector<float> one{0.0f};
    for (std::span<const float> input :
         {std::span<const float>(), std::span<const float>(one), std::span<const float>(zeros)}) {
        const auto mel = fe.window(input, 50);
        ASSERT_EQ(mel.size(), 80u * 50);
        // log10(1e-10) is -10, and (-10 + 4) / 4 = -1.5.
        for (float v : mel) ASSERT_FLOAT_EQ(v, -1.5f);
    }
    EXPECT_TRUE(fe.window(zeros, 0).empty());
}

TEST(MelFrontEnd, OneFrontEndServesThreadsAtOnce) {
    const auto samples = test::load_speech("goforward.raw");
    if (samples.empty()) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    const MelFrontEnd fe(80);
    const auto expected = fe.window(samples, 400);
    // Sized before the threads start, so each one writes its own element and nothing reallocates.
    // The jthreads join at the end of the inner block, which must come before the comparison.
    std::vector<std::vector<float>> got(4);
    {
        // Front ends made and dropped on other threads meanwhile: the planner is shared.
        std::vector<std::jthread> threads;
        for (auto& g : got) threads.emplace_back([&] { g = fe.window(samples, 400); });
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([] { EXPECT_EQ(MelFrontEnd(128).filters().size(), 128u * 201); });
    }
    // Exact equality is intended: sharing one front end must not change a single bit.
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST(Pcm16ToFloat, ScalesByTwoToTheFifteen) {
    const std::vector<std::int16_t> pcm{-32768, -16384, 0, 1, 32767};
    std::vector<float> out{9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f};  // replaced, not appended to
    pcm16_to_float(pcm, out);
    // Dividing a 16-bit value by a power of two is exact in float, so no tolerance is needed.
    // Seven old elements must shrink to five.
    EXPECT_EQ(out, (std::vector<float>{-1.0f, -0.5f, 0.0f, 1.0f / 32768, 32767.0f / 32768}));
}

}  // namespace
}  // namespace sotto::whisper

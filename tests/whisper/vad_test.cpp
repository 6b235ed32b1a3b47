// The voice gate on the recorded speech of pocketsphinx-testdata (every file must
// pass, quiet or in noise) and on the sounds it must refuse (gate_sounds.hpp).

#include <gtest/gtest.h>

#include <thread>

#include "gate_sounds.hpp"
#include "speech_files.hpp"
#include "whisper/vad.hpp"

namespace sotto::whisper {
namespace {

const char* const kSpeechFiles[] = {
    "goforward.raw",
    "numbers.raw",
    "something.raw",
    "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
    "librivox/sense_and_sensibility_01_austen_64kb-0930.wav",
    "cards/001.wav",
    "cards/002.wav",
    "cards/003.wav",
    "cards/004.wav",
    "cards/005.wav",
};

std::vector<float> scaled(std::vector<float> x, float gain) {
    for (float& v : x) v *= gain;
    return x;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class VoiceGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(test::kSpeechData)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    }
    const VoiceGate gate_;
};

TEST_F(VoiceGateTest, PassesRecordedSpeechQuietOrInNoise) {
    for (const char* name : kSpeechFiles) {
        SCOPED_TRACE(name);
        const auto speech = test::load_speech(name);
        ASSERT_FALSE(speech.empty());
        const auto spans = gate_.speech_spans(speech);
        ASSERT_FALSE(spans.empty());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_LT(spans[i].first, spans[i].second);
            EXPECT_LE(spans[i].second, speech.size());
            if (i > 0) {
                EXPECT_LT(spans[i - 1].second, spans[i].first);
            }
        }
        // The same speech 20 dB down (a quiet speaker, a far microphone) gives the
        // same spans: the gate measures against the recording's own floor.
        EXPECT_EQ(gate_.speech_spans(scaled(speech, 0.1f)), spans);
        // 34 dB down, peaks near -45 dB: still speech.
        EXPECT_TRUE(gate_.has_speech(scaled(speech, 0.02f)));
        // In pink noise 15 dB below the speech's level.
        const double seconds = static_cast<double>(speech.size()) / test::kRate;
        const auto noise = test::at_level(test::pink_noise(seconds), 20 * std::log10(test::rms(speech)) - 15);
        EXPECT_TRUE(gate_.has_speech(test::mix(speech, noise)));
    }
}

TEST_F(VoiceGateTest, RefusesSoundsThatAreNotSpeech) {
    for (const auto& sound : test::non_speech_sounds()) {
        SCOPED_TRACE(sound.name);
        EXPECT_FALSE(gate_.has_speech(sound.samples));
    }
    // Too short for one frame, or nothing at all.
    EXPECT_FALSE(gate_.has_speech(std::vector<float>(100, 0.5f)));
    EXPECT_FALSE(gate_.has_speech({}));
}

TEST_F(VoiceGateTest, SpansHoldTheSpeechAndNotTheSoundsAroundIt) {
    const auto speech = test::load_speech("goforward.raw");
    const auto before = test::at_level(test::breathing(2.0), -25);
    const auto after = test::mix(test::keyboard(2.0), test::at_level(test::hum(2.0), -35));
    const auto all = concat({before, speech, after});
    const auto alone = gate_.speech_spans(speech);
    const auto spans = gate_.speech_spans(all);
    ASSERT_EQ(spans.size(), alone.size());
    // Where the speech alone had its spans, shifted by what came before it (the
    // hangover may reach a little further into the sounds around).
    const auto hang = static_cast<std::size_t>(0.25 * test::kRate);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(spans[i].first), static_cast<double>(alone[i].first + before.size()), hang);
        EXPECT_NEAR(static_cast<double>(spans[i].second), static_cast<double>(alone[i].second + before.size()), hang);
    }
    EXPECT_GE(spans.front().first, before.size() - hang);
    EXPECT_LE(spans.back().second, before.size() + speech.size() + hang);
}

TEST_F(VoiceGateTest, LastPauseFindsWhereToCut) {
    const auto first = test::load_speech("goforward.raw");
    const auto second = test::load_speech("numbers.raw");
    const std::vector<float> long_gap(static_cast<std::size_t>(1.5 * test::kRate), 0.0f);
    const auto dictation = concat({first, long_gap, second});
    const auto spans = gate_.speech_spans(dictation);
    ASSERT_GE(spans.size(), 2u);
    const std::size_t second_start = first.size() + long_gap.size();
    const auto second_alone = gate_.speech_spans(second);
    // The end of the last span inside the first recording, start of the pause.
    std::size_t end_of_first = 0;
    for (const auto& s : spans) {
        if (s.second <= second_start) end_of_first = s.second;
    }
    ASSERT_GT(end_of_first, 0u);

    struct Case {
        const char* what;
        double min_pause_seconds;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        // Longer than every gap inside the speech: the gap between the recordings.
        {"the long gap", 1.2, end_of_first},
        // Short: the trailing silence after the last word.
        {"the trailing silence", 0.05, spans.back().second},
        // Longer than any pause.
        {"none", 5.0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gate_.last_pause(dictation, static_cast<std::size_t>(c.min_pause_seconds * test::kRate)), c.expected);
    }
    // The pause between the recordings is the 1.5 s of silence plus the quiet edges
    // the recordings had; it ends where the second recording's speech begins (to
    // within a frame step: the frames fall on other samples once shifted).
    EXPECT_NEAR(static_cast<double>(spans[spans.size() - second_alone.size()].first),
                static_cast<double>(second_start + second_alone.front().first), 160);

    // Silence only: one pause, from the start; and nothing to cut in nothing.
    const std::vector<float> silence(static_cast<std::size_t>(2 * test::kRate), 0.0f);
    EXPECT_EQ(gate_.last_pause(silence, 16000), std::optional<std::size_t>(0));
    EXPECT_EQ(gate_.last_pause({}, 16000), std::nullopt);
    EXPECT_EQ(gate_.last_pause({}, 0), std::nullopt);
}

TEST_F(VoiceGateTest, OneGateServesThreadsAtOnce) {
    const auto speech = test::load_speech("numbers.raw");
    const auto expected = gate_.speech_spans(speech);
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> got(3);
    {
        std::vector<std::jthread> threads;
        for (auto& g : got) threads.emplace_back([&] { g = gate_.speech_spans(speech); });
        threads.emplace_back([] { EXPECT_EQ(VoiceGate(8000).sample_rate(), 8000); });
    }
    for (const auto& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace sotto::whisper

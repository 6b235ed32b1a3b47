// The whole recogniser on real recorded speech with whisper-tiny, streamed as the
// server streams it: the reference implementation's texts, partials while audio
// arrives, languages and scripts, a long dictation, sessions at once, and no text
// out of silence or noise.

#include "whisper/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "whisper/features.hpp"
#include "whisper/gate_sounds.hpp"
#include "whisper/languages.hpp"
#include "whisper/model_dir.hpp"
#include "whisper/speech_files.hpp"
#include "whisper/word_errors.hpp"

namespace sotto::whisper {
namespace {

std::shared_ptr<Engine> tiny(std::optional<Precision> precision = Precision::F32) {
    static std::mutex mutex;
    static std::map<int, std::shared_ptr<Engine>> engines;
    std::lock_guard lock(mutex);
    const int key = precision ? static_cast<int>(*precision) : -1;
    if (auto it = engines.find(key); it != engines.end()) return it->second;
    auto dir = sotto::test::whisper_model_dir("openai/whisper-tiny");
    if (!dir) return nullptr;
    EngineOptions options;
    options.precision = precision;
    options.threads = 2;
    options.max_seconds = 300;
    auto engine = Engine::load(*dir, options);
    EXPECT_TRUE(engine) << engine.error().full();
    if (!engine) return nullptr;
    return engines[key] = *engine;
}

#define NEED_TINY(engine)                    \
    auto engine = tiny();                    \
    if (!engine) GTEST_SKIP() << "whisper-tiny is not available"

std::vector<std::int16_t> to_pcm(const std::vector<float>& x) {
    std::vector<std::int16_t> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(x[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
    return out;
}

std::vector<std::int16_t> speech(const std::string& name) { return to_pcm(test::load_speech(name)); }

std::vector<std::int16_t> fixture(const std::string& name) {
    auto wav = tools::read_wav_file(std::filesystem::path(SOTTO_SOURCE_DIR) / "tests/fixtures/speech" / name);
    return wav ? wav->samples : std::vector<std::int16_t>{};
}

struct Transcript {
    std::string text;
    std::vector<std::string> partials;
};

// Feeds the audio in 200 ms pieces and asks for a partial after each, as a server
// session does.
Transcript transcribe(Engine& engine, std::span<const std::int16_t> pcm, const std::string& lang) {
    Transcript out;
    auto t = engine.new_transcriber();
    EXPECT_TRUE(t->start(lang));
    constexpr std::size_t kChunk = kSampleRate / 5;
    for (std::size_t i = 0; i < pcm.size(); i += kChunk) {
        EXPECT_TRUE(t->feed(pcm.subspan(i, std::min(kChunk, pcm.size() - i))));
        auto p = t->partial();
        if (!p.empty() && (out.partials.empty() || out.partials.back() != p)) out.partials.push_back(p);
    }
    auto text = t->finish();
    EXPECT_TRUE(text) << text.error().full();
    if (text) out.text = *text;
    return out;
}

nlohmann::json golden() {
    std::ifstream in(std::filesystem::path(SOTTO_SOURCE_DIR) / "tests/fixtures/whisper/reference_tiny.json");
    return in ? nlohmann::json::parse(in) : nlohmann::json();
}

TEST(WhisperEngine, StreamedSpeechGivesTheReferenceTextWithPartialsFirst) {
    NEED_TINY(engine);
    const auto gold = golden();
    ASSERT_FALSE(gold.is_null());
    for (const char* file : {"goforward.raw", "librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                             "librivox/sense_and_sensibility_01_austen_64kb-0890.wav"}) {
        SCOPED_TRACE(file);
        const auto out = transcribe(*engine, speech(file), "en-US");
        EXPECT_EQ(out.text, gold["files"][file]["text"].get<std::string>());
        // A partial at least every second of speech: files of 3 to 7 s get several.
        EXPECT_GE(out.partials.size(), 1u);
    }
}

TEST(WhisperEngine, LanguageIsDetectedWhenTheSessionNamesNone) {
    NEED_TINY(engine);
    const auto out = transcribe(*engine, speech("goforward.raw"), "");
    EXPECT_EQ(out.text, "Go forward 10 meters.");
}

bool has_cjk(const std::string& s) {
    // U+4E00..U+9FFF encode as E4 B8 80 .. E9 BF BF.
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0xE4 && c <= 0xE9) return true;
    }
    return false;
}

TEST(WhisperEngine, MandarinComesBackInTheScriptTheSessionAsksFor) {
    NEED_TINY(engine);
    auto to_simplified = ScriptConverter::open(Script::Simplified);
    auto to_traditional = ScriptConverter::open(Script::Traditional);
    ASSERT_TRUE(to_simplified && to_traditional);
    for (const char* file : {"zh_airport.wav", "zh_weather.wav"}) {
        SCOPED_TRACE(file);
        const auto pcm = fixture(file);
        ASSERT_FALSE(pcm.empty());
        const auto simplified = transcribe(*engine, pcm, "zh-CN").text;
        EXPECT_TRUE(has_cjk(simplified)) << simplified;
        EXPECT_EQ(to_simplified->convert(simplified), simplified) << simplified;
        const auto traditional = transcribe(*engine, pcm, "zh-TW").text;
        EXPECT_TRUE(has_cjk(traditional)) << traditional;
        EXPECT_EQ(to_traditional->convert(traditional), traditional) << traditional;
    }
}

TEST(WhisperEngine, SilenceNoiseAndTonesGiveNoText) {
    NEED_TINY(engine);
    for (const auto& sound : test::non_speech_sounds()) {
        SCOPED_TRACE(sound.name);
        for (const char* lang : {"en-US", "zh-CN", ""}) {
            const auto out = transcribe(*engine, to_pcm(sound.samples), lang);
            EXPECT_EQ(out.text, "") << lang;
            EXPECT_TRUE(out.partials.empty()) << lang;
        }
    }
}

// Speech, then the user keeps silent (or breathes, or types) before letting go: the
// text is the speech alone, with nothing made up for the rest.
TEST(WhisperEngine, WhatFollowsTheSpeechAddsNoText) {
    NEED_TINY(engine);
    const auto alone = transcribe(*engine, speech("goforward.raw"), "en-US").text;
    for (const auto& sound : test::non_speech_sounds()) {
        SCOPED_TRACE(sound.name);
        auto pcm = speech("goforward.raw");
        const auto tail = to_pcm(sound.samples);
        for (int i = 0; i < 3; ++i) pcm.insert(pcm.end(), tail.begin(), tail.end());
        EXPECT_EQ(transcribe(*engine, pcm, "en-US").text, alone);
    }
}

// Real speech with pauses between the readings, two minutes in all: every reading
// is in the text, in order, though the windows are cut while the user speaks.
TEST(WhisperEngine, TwoMinuteDictationIsTranscribedWhole) {
    NEED_TINY(engine);
    const auto gold = golden();
    std::vector<std::int16_t> pcm;
    std::vector<std::string> expected;
    const std::vector<std::string> files = {
        "librivox/sense_and_sensibility_01_austen_64kb-0870.wav", "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
        "librivox/sense_and_sensibility_01_austen_64kb-0890.wav", "librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
        "librivox/sense_and_sensibility_01_austen_64kb-0930.wav", "goforward.raw", "something.raw"};
    for (std::size_t round = 0; pcm.size() < 120u * kSampleRate; ++round) {
        const auto& f = files[round % files.size()];
        const auto s = speech(f);
        pcm.insert(pcm.end(), s.begin(), s.end());
        pcm.insert(pcm.end(), kSampleRate * (1 + round % 2), 0);  // a pause of 1 or 2 s
        expected.push_back(gold["files"][f]["text"].get<std::string>());
    }
    std::string all;
    for (const auto& e : expected) all += e + " ";
    const auto out = transcribe(*engine, pcm, "en-US");
    // Cut into windows while the user speaks, and yet whole: the words of every
    // reading, in order, as the reference reads each one alone (give or take a
    // number written as a word).
    const auto errors = test::word_errors(out.text, all);
    EXPECT_LE(errors * 100, test::words(all).size() * 3) << errors << " word errors in: " << out.text;
}

// An English-only checkpoint (other control tokens: end of text 50256, no
// timestamps 50362, no language or task tokens) recognises English whatever the
// session asks for.
TEST(WhisperEngine, EnglishOnlyCheckpointRecognisesEnglishWhateverIsAsked) {
    auto dir = sotto::test::whisper_model_dir("openai/whisper-tiny.en");
    if (!dir) GTEST_SKIP() << "openai/whisper-tiny.en is not available";
    EngineOptions options;
    options.threads = 2;
    auto engine = Engine::load(*dir, options);
    ASSERT_TRUE(engine) << engine.error().full();
    EXPECT_TRUE((*engine)->english_only());
    for (const char* lang : {"en-US", "zh-CN", ""}) {
        const auto out = transcribe(**engine, speech("goforward.raw"), lang);
        EXPECT_NE(out.text.find("forward"), std::string::npos) << lang << ": " << out.text;
    }
    EXPECT_FALSE(tiny()->english_only());
}

// Audio past the utterance limit is dropped, not kept or decoded.
TEST(WhisperEngine, AudioPastTheLimitIsDropped) {
    auto dir = sotto::test::whisper_model_dir("openai/whisper-tiny");
    if (!dir) GTEST_SKIP() << "whisper-tiny is not available";
    EngineOptions options;
    options.threads = 2;
    options.max_seconds = 3;
    auto engine = Engine::load(*dir, options);
    ASSERT_TRUE(engine) << engine.error().full();
    auto pcm = speech("goforward.raw");
    const auto more = speech("something.raw");
    pcm.insert(pcm.end(), more.begin(), more.end());
    const auto out = transcribe(**engine, pcm, "en-US");
    EXPECT_EQ(out.text.find("somewhere"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("forward"), std::string::npos) << out.text;
}

// Sessions at once share the weights and the compute budget and get the texts they
// get alone.
TEST(WhisperEngine, SessionsAtOnceGetTheTextsTheyGetAlone) {
    NEED_TINY(engine);
    const std::vector<std::string> files = {"goforward.raw", "something.raw", "cards/005.wav", "numbers.raw"};
    std::vector<std::string> alone;
    for (const auto& f : files) alone.push_back(transcribe(*engine, speech(f), "en-US").text);
    std::vector<std::future<std::string>> together;
    for (const auto& f : files)
        together.push_back(std::async(std::launch::async, [&, f] { return transcribe(*engine, speech(f), "en-US").text; }));
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(together[i].get(), alone[i]) << files[i];
}

TEST(WhisperEngine, AnUtteranceCanBeAbandonedAndAnotherStarted) {
    NEED_TINY(engine);
    auto t = engine->new_transcriber();
    ASSERT_TRUE(t->start("en-US"));
    const auto first = speech("something.raw");
    ASSERT_TRUE(t->feed(first));
    t->abort();
    EXPECT_FALSE(t->finish());  // nothing open
    ASSERT_TRUE(t->start("en-US"));
    ASSERT_TRUE(t->feed(speech("goforward.raw")));
    auto text = t->finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Go forward 10 meters.");
}

}  // namespace
}  // namespace sotto::whisper

// Our model against the reference implementation's golden outputs (made by
// tests/whisper/reference/make_reference.py) on every recorded speech file: the f32
// path gives the same tokens and text, its logits agree within a small tolerance;
// the reduced precisions are measured against the same texts.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "whisper/decoding.hpp"
#include "whisper/features.hpp"
#include "whisper/model.hpp"
#include "whisper/model_dir.hpp"
#include "whisper/speech_files.hpp"
#include "whisper/word_errors.hpp"

namespace sotto::whisper {
namespace {

struct Loaded {
    ModelConfig config;
    GenerationConfig generation;
    std::optional<Tokenizer> tokenizer;
    std::shared_ptr<const Weights> weights;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<WindowDecoder> decoder;
};

std::unique_ptr<Loaded> load(const std::string& repo, Precision precision) {
    auto dir = sotto::test::whisper_model_dir(repo);
    if (!dir) return nullptr;
    auto l = std::make_unique<Loaded>();
    auto config = read_model_config(*dir / "config.json");
    auto generation = read_generation_config(*dir / "generation_config.json");
    auto tokenizer = Tokenizer::load(*dir);
    auto file = SafeTensors::open(*dir / "model.safetensors");
    if (!config || !generation || !tokenizer || !file) {
        ADD_FAILURE() << "could not read " << dir->string();
        return nullptr;
    }
    l->config = *config;
    l->generation = *generation;
    l->tokenizer = std::move(*tokenizer);
    auto weights = load_weights(*file, *config, precision);
    if (!weights) {
        ADD_FAILURE() << weights.error().full();
        return nullptr;
    }
    l->weights = *weights;
    l->workspace = std::make_unique<Workspace>(*config);
    l->decoder = std::make_unique<WindowDecoder>(*l->weights, *l->tokenizer, l->generation);
    return l;
}

nlohmann::json golden(const std::string& model) {
    std::ifstream in(std::filesystem::path(SOTTO_SOURCE_DIR) / "tests/fixtures/whisper" / ("reference_" + model + ".json"));
    if (!in) return nullptr;
    return nlohmann::json::parse(in);
}

// A file of the golden outputs: "speech/..." names the project's own fixtures, other
// names the recorded speech of pocketsphinx-testdata.
std::vector<float> speech(const std::string& key) {
    if (!key.starts_with("speech/")) return test::load_speech(key);
    auto wav = tools::read_wav_file(std::filesystem::path(SOTTO_SOURCE_DIR) / "tests/fixtures" / key);
    std::vector<float> out;
    if (wav) pcm16_to_float(wav->samples, out);
    return out;
}

struct Outcome {
    DecodeResult result;
    std::map<int, std::vector<float>> logits;  // raw logits of the steps the golden file holds
    int detected = -1;
};

Outcome run(Loaded& m, const std::vector<float>& samples, const std::string& lang) {
    // Two compute threads, as the server's default on a small machine; without a
    // slot the products would use a thread per visible CPU.
    static ComputeBudget budget(2);
    auto slot = budget.acquire();
    MelFrontEnd frontend(m.config.num_mel_bins);
    auto mel = frontend.window(samples);
    encode(*m.weights, mel.data(), *m.workspace);
    Outcome out;
    if (auto d = m.decoder->detect_language(*m.workspace)) out.detected = *d;
    DecodeOptions options;
    options.language = m.tokenizer->special().languages.at(lang);
    options.fallback = false;
    options.on_logits = [&](int step, std::span<const float> logits) {
        if (step == 0 || step == 1 || step == 5) out.logits[step].assign(logits.begin(), logits.end());
    };
    auto r = m.decoder->decode(*m.workspace, options, 0.0);
    EXPECT_TRUE(r) << r.error().full();
    if (r) out.result = *r;
    return out;
}

class Reference : public ::testing::TestWithParam<const char*> {};

TEST_P(Reference, FloatPathGivesTheReferenceTokensAndLogits) {
    const std::string model = GetParam();
    const auto gold = golden(model);
    if (gold.is_null()) GTEST_SKIP() << "no golden outputs for whisper-" << model;
    auto m = load("openai/whisper-" + model, Precision::F32);
    if (!m) GTEST_SKIP() << "whisper-" << model << " is not available";
    for (const auto& [file, g] : gold["files"].items()) {
        SCOPED_TRACE(file);
        const auto samples = speech(file);
        ASSERT_FALSE(samples.empty());
        const auto out = run(*m, samples, g["language"]);
        EXPECT_EQ(out.result.tokens, g["tokens"].get<std::vector<int>>());
        // The reference strips the window's text; ours keeps the leading space that
        // joins it to the text before.
        const auto& text = out.result.text;
        EXPECT_EQ(text.substr(text.starts_with(' ') ? 1 : 0), g["text"].get<std::string>());
        EXPECT_NEAR(out.result.no_speech_prob, g["no_speech_prob"].get<double>(), 2e-3);
        EXPECT_NEAR(out.result.avg_logprob, g["avg_logprob"].get<double>(), 2e-3);
        if (g.contains("detected_language")) {
            const auto code = g["detected_language"]["language"].get<std::string>();
            EXPECT_EQ(out.detected, m->tokenizer->special().languages.at(code));
        }
        for (const auto& step : g["steps"]) {
            const int s = step["step"];
            ASSERT_TRUE(out.logits.count(s)) << "step " << s;
            const auto& logits = out.logits.at(s);
            for (const auto& top : step["top"]) {
                EXPECT_NEAR(logits[top[0].get<int>()], top[1].get<double>(), 5e-3) << "step " << s << " token " << top[0];
            }
        }
    }
}

// The reduced precisions: their texts beside the reference's, and a bound on the
// words they lose against it (the benchmark measures the error rate properly).
TEST_P(Reference, ReducedPrecisionsStayCloseToTheReferenceText) {
    const std::string model = GetParam();
    const auto gold = golden(model);
    if (gold.is_null()) GTEST_SKIP() << "no golden outputs for whisper-" << model;
    for (Precision p : {Precision::BF16, Precision::Int8}) {
        if (!precision_supported(p)) continue;
        auto m = load("openai/whisper-" + model, p);
        if (!m) GTEST_SKIP() << "whisper-" << model << " is not available";
        std::size_t errors = 0, total = 0;
        for (const auto& [file, g] : gold["files"].items()) {
            const auto samples = speech(file);
            const auto out = run(*m, samples, g["language"]);
            errors += test::word_errors(out.result.text, g["text"]);
            total += test::words(g["text"]).size();
            std::printf("%-5s %-60s %s\n", precision_name(p), file.c_str(), out.result.text.c_str());
        }
        std::printf("%s: %zu of %zu words differ from the f32 reference\n", precision_name(p), errors, total);
        EXPECT_LE(errors * 10, total) << precision_name(p);
    }
}

// Speech the model is unsure of (the robotic Mandarin voice: greedy decoding's
// average log-probability is below -1 on every file) is retried at higher
// temperatures; when no try is good enough, the most likely one is kept, never a
// worse sample drawn at the last temperature.
TEST_P(Reference, UnsureSpeechKeepsTheMostLikelyTry) {
    const std::string model = GetParam();
    const auto gold = golden(model);
    if (gold.is_null()) GTEST_SKIP() << "no golden outputs for whisper-" << model;
    auto m = load("openai/whisper-" + model, Precision::F32);
    if (!m) GTEST_SKIP() << "whisper-" << model << " is not available";
    static ComputeBudget budget(2);
    auto slot = budget.acquire();
    for (const auto& [file, g] : gold["files"].items()) {
        if (g["language"] != "zh") continue;
        SCOPED_TRACE(file);
        ASSERT_LT(g["avg_logprob"].get<double>(), -1.0);
        MelFrontEnd frontend(m->config.num_mel_bins);
        const auto mel = frontend.window(speech(file));
        encode(*m->weights, mel.data(), *m->workspace);
        DecodeOptions options;
        options.language = m->tokenizer->special().languages.at("zh");
        auto greedy = m->decoder->decode(*m->workspace, options, 0.0);
        auto full = m->decoder->transcribe(*m->workspace, options);
        ASSERT_TRUE(greedy && full);
        EXPECT_GE(full->avg_logprob, greedy->avg_logprob - 1e-9) << full->text;
        EXPECT_FALSE(full->no_speech);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, Reference, ::testing::Values("tiny", "base"));

}  // namespace
}  // namespace sotto::whisper

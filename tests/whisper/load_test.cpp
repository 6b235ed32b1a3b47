// A damaged or hostile checkpoint folder gives an error that names what is wrong,
// never a crash: each case is whisper-tiny's folder with one thing changed.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "whisper/engine.hpp"
#include "whisper/model_dir.hpp"

namespace sotto::whisper {
namespace {

namespace fs = std::filesystem;

// The checkpoint's files as links in `to` (a case replaces the ones it changes).
void link_checkpoint(const fs::path& from, const fs::path& to) {
    // canonical() turns the entry into an absolute real path, so the link still resolves from the
    // temporary folder. The links lead into the shared cache: a case must remove a link before
    // writing under its name.
    for (const auto& entry : fs::directory_iterator(from)) fs::create_symlink(fs::canonical(entry.path()), to / entry.path().filename());
}

void replace_json(const fs::path& dir, const std::string& file, const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(dir / file);
    auto j = nlohmann::json::parse(in);
    edit(j);
    // The text is already parsed, so the link can go. Without this removal the ofstream below
    // would follow the link and overwrite the checkpoint's real file.
    fs::remove(dir / file);
    std::ofstream(dir / file) << j.dump();
}

// One way to break the folder: `damage` gets the path of a folder already filled with links and
// changes it in place.
struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* expected;  // in the error's full text
};

TEST(WhisperLoad, DamagedCheckpointFoldersGiveClearErrors) {
    auto tiny = sotto::test::whisper_model_dir("openai/whisper-tiny");
    if (!tiny) GTEST_SKIP() << "whisper-tiny is not available";
    // The edits aim at one check at a time. With d_model 512 the heads become 8, because 512 does
    // not divide by tiny's 6, and the load would stop there instead of at a tensor's shape. Five
    // decoder layers ask for layers 0 to 4 while the weights end at 3, hence "decoder.layers.4".
    const std::vector<Case> cases = {
        {"weights missing", [](const fs::path& d) { fs::remove(d / "model.safetensors"); }, "model.safetensors"},
        {"only a pickled checkpoint",
         [](const fs::path& d) {
             fs::remove(d / "model.safetensors");
             std::ofstream(d / "pytorch_model.bin") << "\x80\x02}q\x00.";
         },
         "model.safetensors"},
        {"weights cut short",
         [&](const fs::path& d) {
             fs::remove(d / "model.safetensors");
             std::ifstream in(*tiny / "model.safetensors", std::ios::binary);
             // The first 1 << 20 = 1,048,576 bytes keep the start of the file intact, but the
             // 51865 by 384 token embedding alone has 19,916,160 elements, so the tensor data
             // cannot fit.
             std::vector<char> head(1 << 20);
             in.read(head.data(), static_cast<std::streamsize>(head.size()));
             std::ofstream(d / "model.safetensors", std::ios::binary).write(head.data(), in.gcount());
         },
         "model.safetensors"},
        {"weights of another size",
         [](const fs::path& d) { replace_json(d, "config.json", [](auto& j) { j["d_model"] = 512; j["encoder_attention_heads"] = 8; j["decoder_attention_heads"] = 8; }); },
         "shape"},
        {"more layers than the weights hold",
         [](const fs::path& d) { replace_json(d, "config.json", [](auto& j) { j["decoder_layers"] = 5; }); },
         "decoder.layers.4"},
        {"absurd dimensions", [](const fs::path& d) { replace_json(d, "config.json", [](auto& j) { j["d_model"] = -384; }); },
         "d_model"},
        {"no tokenizer",
         [](const fs::path& d) {
             // Both must go, since the tokenizer can be built from either one's set of files.
             fs::remove(d / "vocab.json");
             fs::remove(d / "tokenizer.json");
         },
         "vocab"},
        {"config not JSON",
         [](const fs::path& d) {
             fs::remove(d / "config.json");
             std::ofstream(d / "config.json") << "{ not json";
         },
         "config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for every case, so that one case's damage cannot cause the next one's
        // error.
        sotto::test::TempDir dir;
        link_checkpoint(*tiny, dir.path());
        c.damage(dir.path());
        EngineOptions options;
        options.threads = 2;
        auto engine = Engine::load(dir.path(), options);
        ASSERT_FALSE(engine);
        const auto text = engine.error().full();
        // The outer message must name the folder, and the check after it looks for the specific
        // cause in the same text.
        EXPECT_NE(text.find("Failed to load the speech model from " + dir.path().string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace sotto::whisper

// One real download from the hub the environment names (HF_ENDPOINT, else
// huggingface.co; served here and in CI by the package cache): openai/whisper-tiny's
// configuration and its 151 MB of weights, into a fresh cache.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "hub/file_sha256.hpp"
#include "hub/hub.hpp"
#include "support/test_support.hpp"

namespace sotto::hub {
namespace {

namespace fs = std::filesystem;


TEST(RealHub, DownloadsWhisperTiny) {
    test::TempDir dir;
    auto options = HubOptions::from_environment();
    options.cache_dir = dir.path();
    options.offline = false;
    Progress last;
    int reports = 0;
    const auto result = snapshot_download("openai/whisper-tiny", {{"config.json"}, {"model.safetensors"}}, options,
                                          [&](const Progress& p) {
                                              last = p;
                                              ++reports;
                                          });
    ASSERT_TRUE(result) << result.error().full();

    const fs::path repo = dir.path() / "models--openai--whisper-tiny";
    const std::string commit = test::read_text(repo / "refs/main");
    EXPECT_EQ(commit.size(), 40u);
    EXPECT_EQ(*result, repo / "snapshots" / commit);
    const fs::path weights_link = fs::read_symlink(*result / "model.safetensors");
    const std::string etag = weights_link.filename().string();
    EXPECT_EQ(weights_link, fs::path("../../blobs") / etag);
    EXPECT_EQ(etag.size(), 64u);
    EXPECT_EQ(sha256_of(*result / "model.safetensors"), etag);
    EXPECT_EQ(fs::file_size(*result / "model.safetensors"), 151061672u);
    EXPECT_NE(test::read_text(*result / "config.json").find("\"d_model\""), std::string::npos);
    EXPECT_EQ(last.done, last.total);
    EXPECT_GT(last.total, 151061672u);
    std::cout << "progress reports: " << reports << "\n";
}

}  // namespace
}  // namespace sotto::hub

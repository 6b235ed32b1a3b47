// The model's way to serving as others see it: the languages the English fallback
// takes, what a refused client is told, the status lines a parent program reads,
// and whether a model is in the cache before anything is asked of the hub.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "server/model_loader.hpp"
#include "server/model_state.hpp"
#include "server/status_lines.hpp"
#include "support/test_support.hpp"
#include "whisper/checkpoint_files.hpp"

namespace sotto::server {
namespace {

using View = ModelState::View;
using namespace std::chrono_literals;

View view_of(ModelPhase phase, double progress, std::string error = "") {
    View v;
    v.phase = phase;
    v.progress = progress;
    v.error = std::move(error);
    return v;
}

TEST(ModelState, EnglishTagsAreEnOrEnWithASubtag) {
    const struct {
        const char* tag;
        bool english;
    } cases[] = {
        {"en", true},     {"en-US", true}, {"EN-gb", true},  {"eN", true},     {"en-", true},
        {"en-Latn-US", true}, {"eng", false}, {"en_US", false}, {"e", false},  {"", false},
        {"zh-CN", false}, {"fr-en", false}, {" en", false},   {"enx-US", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_english_tag(c.tag), c.english) << '"' << c.tag << '"';
}

TEST(ModelState, RefusalsSayHowFarTheModelIs) {
    const auto failed = view_of(ModelPhase::Failed, 0, "Failed to download the speech model org/m: connection refused");
    const struct {
        View view;
        std::string message;
    } cases[] = {
        {view_of(ModelPhase::Downloading, 0.379), "the speech model is still downloading (37%)"},
        {view_of(ModelPhase::Downloading, 0.9999), "the speech model is still downloading (99%)"},
        {view_of(ModelPhase::Loading, 1.0), "the speech model is still loading"},
        {failed, "the speech model could not be downloaded: Failed to download the speech model org/m: connection "
                 "refused"},
        {view_of(ModelPhase::Ready, 1.0), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelState::not_ready_message(c.view), c.message);
}

// A listener set late still hears the state first, then every change in order; the
// error of a failure goes with the next try.
TEST(ModelState, TheListenerHearsTheCurrentStateThenEachChange) {
    ModelState state;
    state.downloading(0.25);
    std::vector<std::string> heard;
    state.set_listener([&](const View& v) {
        heard.push_back(fmt::format("{} {} [{}]", model_phase_name(v.phase), v.progress, v.error));
        // The view is not locked against readers while the listener runs.
        EXPECT_EQ(state.view().phase, v.phase);
    });
    state.downloading(7.0);  // clamped
    state.failed("hub unreachable");
    state.downloading(0.5);
    state.loading();
    EXPECT_EQ(heard, (std::vector<std::string>{"downloading 0.25 []", "downloading 1 []",
                                                "failed 1 [hub unreachable]", "downloading 0.5 []", "loading 1 []"}));
}

TEST(StatusLines, ADownloadFromStartToReady) {
    StatusLines lines("openai/whisper-base", 600s);
    std::vector<std::string> printed;
    const auto feed = [&](ModelPhase phase, double progress) {
        if (auto line = lines.next(view_of(phase, progress))) printed.push_back(*line);
    };
    feed(ModelPhase::Downloading, 0);
    feed(ModelPhase::Downloading, 0.001);   // the same whole percent
    feed(ModelPhase::Downloading, 0.3702);
    feed(ModelPhase::Downloading, 0.3799);  // again
    feed(ModelPhase::Downloading, 0.999);
    feed(ModelPhase::Downloading, 1.0);
    feed(ModelPhase::Loading, 1.0);
    feed(ModelPhase::Loading, 1.0);
    feed(ModelPhase::Ready, 1.0);
    const std::string p = "sotto-server status ";
    EXPECT_EQ(printed, (std::vector<std::string>{
                           p + R"({"state":"downloading","progress":0.0,"model":"openai/whisper-base"})",
                           p + R"({"state":"downloading","progress":0.37,"model":"openai/whisper-base"})",
                           p + R"({"state":"downloading","progress":0.99,"model":"openai/whisper-base"})",
                           p + R"({"state":"downloading","progress":1.0,"model":"openai/whisper-base"})",
                           p + R"({"state":"loading","model":"openai/whisper-base"})",
                           p + R"({"state":"ready","model":"openai/whisper-base"})",
                       }));
}

// Every line is one JSON object whatever the error holds (quotes, a line feed, bytes
// that are not UTF-8), with the wait before the next try only when there is one.
TEST(StatusLines, FailuresCarryTheErrorAndTheRetry) {
    const struct {
        std::optional<std::chrono::seconds> retry;
        std::string error;
        std::string json;
    } cases[] = {
        {600s, "Failed to download: HTTP 503", R"({"state":"failed","error":"Failed to download: HTTP 503",)"
                                               R"("retry_seconds":600,"model":"m"})"},
        {std::nullopt, "no \"model\"\nhere", R"({"state":"failed","error":"no \"model\"\nhere","model":"m"})"},
        {1s, "bad \xff byte", "{\"state\":\"failed\",\"error\":\"bad \xef\xbf\xbd byte\",\"retry_seconds\":1,"
                              "\"model\":\"m\"}"},
    };
    for (const auto& c : cases) {
        StatusLines lines("m", c.retry);
        View failed;
        failed.phase = ModelPhase::Failed;
        failed.error = c.error;
        const auto line = lines.next(failed);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, kStatusLinePrefix + c.json);
        EXPECT_FALSE(lines.next(failed)) << "repeated";
        failed.error += " again";
        EXPECT_TRUE(lines.next(failed)) << "a new error is news";
    }
}

// A Hugging Face cache laid out as the Python tools and our hub leave it.
class CacheFolder {
public:
    CacheFolder() : env_("HF_HUB_CACHE", dir_.path().string()), offline_("HF_HUB_OFFLINE", std::nullopt) {}
    // refs/main naming `commit`, and a snapshot of it linking the files given.
    void snapshot(const std::string& commit, const std::vector<std::string>& files) {
        const auto repo = dir_.path() / "models--org--tiny";
        std::filesystem::create_directories(repo / "refs");
        std::filesystem::create_directories(repo / "blobs");
        std::filesystem::create_directories(repo / "snapshots" / commit);
        std::ofstream(repo / "refs" / "main") << commit;
        for (const auto& f : files) {
            std::ofstream(repo / "blobs" / ("etag-" + f)) << "x";
            std::filesystem::create_symlink("../../blobs/etag-" + f, repo / "snapshots" / commit / f);
        }
    }
    void remove_blob(const std::string& file) { std::filesystem::remove(dir_.path() / "models--org--tiny/blobs" / ("etag-" + file)); }

private:
    test::TempDir dir_;
    test::ScopedEnv env_;
    test::ScopedEnv offline_;
};

TEST(ModelCache, ARepositoryIsCachedWhenItsSnapshotHoldsEveryRequiredFile) {
    std::vector<std::string> required, all;
    for (const auto& f : whisper::checkpoint_files()) {
        all.push_back(f.name);
        if (f.required) required.push_back(f.name);
    }
    std::vector<std::string> but_weights = required;
    std::erase(but_weights, "model.safetensors");
    ServerOptions tiny;
    tiny.model = "org/tiny";
    // Commits as the hub names them (40 hex digits): a ref to anything else is not one.
    const std::string c1(40, '1');
    const std::string c2(40, '2');
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::string ref;        // refs/main; the snapshot is of c1
        const char* lost_blob;  // a link left dangling
        bool cached;
    } cases[] = {
        {"every file", all, c1, nullptr, true},
        {"the required files", required, c1, nullptr, true},
        {"no weights", but_weights, c1, nullptr, false},
        {"the weights' blob gone", required, c1, "model.safetensors", false},
        {"refs/main names another commit", required, c2, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CacheFolder cache;
        cache.snapshot(c1, c.files);
        if (c.ref != c1) cache.snapshot(c.ref, {});
        if (c.lost_blob != nullptr) cache.remove_blob(c.lost_blob);
        EXPECT_EQ(model_in_cache(tiny), c.cached);
    }
    CacheFolder empty;
    EXPECT_FALSE(model_in_cache(tiny));
    // A folder is there as it is (whether it holds a model is for the loader).
    ServerOptions folder;
    folder.model = "/no/such/folder";
    EXPECT_TRUE(model_in_cache(folder));
    EXPECT_EQ(model_name(folder), "/no/such/folder");
    EXPECT_EQ(model_name(tiny), "org/tiny");
    EXPECT_EQ(model_name(ServerOptions{}), kDefaultWhisperModel);
}

}  // namespace
}  // namespace sotto::server

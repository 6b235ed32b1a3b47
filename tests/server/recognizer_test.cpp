// PocketSphinx behind the Recognizer interface, and the pool of warm decoders, on
// real recorded speech.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "server/decoder_pool.hpp"
#include "server/pocketsphinx_recognizer.hpp"
#include "support/test_support.hpp"

namespace sotto::server {
namespace {

const char* const kGoforward = "/usr/share/pocketsphinx/test/data/goforward.raw";

// Takes the bytes as 16-bit samples in the machine's own byte order. An odd last byte is dropped,
// so 5 bytes give 2 samples, and a file that cannot be opened gives none.
std::vector<std::int16_t> load_raw(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Feeds `samples` in 100 ms pieces; returns the final text and the partials seen.
std::pair<std::string, std::vector<std::string>> decode(Recognizer& r, const std::vector<std::int16_t>& samples) {
    std::vector<std::string> partials;
    // ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence EXPECT.
    EXPECT_TRUE(r.start("en-US").ok());
    for (std::size_t i = 0; i < samples.size(); i += 1600) {
        // The last piece may be shorter: 4000 samples go in as 1600, 1600 and 800. With no samples
        // the loop is skipped and finish() directly follows start().
        const auto n = std::min<std::size_t>(1600, samples.size() - i);
        EXPECT_TRUE(r.feed(std::span(samples).subspan(i, n)).ok());
        auto p = r.partial();
        // Keeps a partial only when it differs from the one before, so the count shows changes of
        // the text and not the number of pieces fed.
        if (!p.empty() && (partials.empty() || partials.back() != p)) partials.push_back(p);
    }
    auto final_text = r.finish();
    EXPECT_TRUE(final_text.ok());
    return {final_text.ok() ? *final_text : std::string(), partials};
}

class RecognizerTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test's body from running. The tests that need no recording
    // use plain TEST and run regardless.
    void SetUp() override {
        if (!std::filesystem::exists(kGoforward)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    }
};

TEST_F(RecognizerTest, RecognisesRecordedSpeechWithGrowingPartials) {
    auto r = make_pocketsphinx_recognizer(default_model_dir());
    ASSERT_TRUE(r.ok()) << r.error().full();
    const auto samples = load_raw(kGoforward);
    auto [final_text, partials] = decode(**r, samples);
    EXPECT_EQ(final_text, "go forward ten meters");
    // Must stop the test when it fails, because the next check reads the first partial.
    ASSERT_GE(partials.size(), 2u);
    EXPECT_EQ(partials.front().rfind("go", 0), 0u) << partials.front();

    // Reused for the next utterance, and again correct.
    EXPECT_EQ(decode(**r, samples).first, "go forward ten meters");
}

TEST_F(RecognizerTest, UtteranceWithoutSpeechOrWithoutAudioGivesAnEmptyFinal) {
    auto r = make_pocketsphinx_recognizer(default_model_dir());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(decode(**r, {}).first, "");
    // 16000 zero samples are one second of silence, at the 1600 per 100 ms that decode() feeds.
    EXPECT_EQ(decode(**r, std::vector<std::int16_t>(16000, 0)).first, "");
    // Finishing twice or feeding outside an utterance is an error, not a crash.
    EXPECT_FALSE((*r)->finish().ok());
    // decode() has already finished its utterance, so none is open for these calls.
    std::vector<std::int16_t> some(160, 0);
    EXPECT_FALSE((*r)->feed(some).ok());
    EXPECT_EQ((*r)->partial(), "");
}

TEST_F(RecognizerTest, StartDiscardsAnUnfinishedUtterance) {
    auto r = make_pocketsphinx_recognizer(default_model_dir());
    ASSERT_TRUE(r.ok()) << r.error().full();
    const auto samples = load_raw(kGoforward);
    ASSERT_TRUE((*r)->start("en-US").ok());
    // Leaves half the recording in an open utterance. decode() then calls start() again, and words
    // left over from this half would spoil its exact text.
    ASSERT_TRUE((*r)->feed(std::span(samples).first(samples.size() / 2)).ok());
    EXPECT_EQ(decode(**r, samples).first, "go forward ten meters");
    // abort() on an open utterance, then nothing left open.
    ASSERT_TRUE((*r)->start("en-US").ok());
    (*r)->abort();
    (*r)->abort();
    // Fails because abort() closed the utterance. The second abort() above shows that calling it
    // with none open is allowed.
    EXPECT_FALSE((*r)->finish().ok());
}

TEST(RecognizerModel, MissingModelFilesAreNamed) {
    test::TempDir dir;
    auto r = make_pocketsphinx_recognizer(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find(dir.path().string()), std::string::npos) << r.error().full();
    EXPECT_NE(r.error().full().find("not found"), std::string::npos) << r.error().full();
}

// Runs `job` on the lease's thread and waits for it.
template <class F>
auto on_lease(DecoderPool::Lease& lease, F job) {
    using R = decltype(job(std::declval<Recognizer&>()));
    // A promise can only be moved. Sharing it keeps the job below copyable and the promise alive
    // until the job has run.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    lease.post([promise, job](Recognizer& r) mutable { promise->set_value(job(r)); });
    // Blocks until the job has delivered its result, so a job may capture the caller's variables
    // by reference.
    return future.get();
}

std::string decode_on(DecoderPool::Lease& lease, const std::vector<std::int16_t>& samples) {
    return on_lease(lease, [&samples](Recognizer& r) { return decode(r, samples).first; });
}

TEST_F(RecognizerTest, PoolLendsEachDecoderOnceAndCleansUpAfterAnAbandonedSession) {
    auto pool = DecoderPool::create(2, [] { return make_pocketsphinx_recognizer(default_model_dir()); });
    ASSERT_TRUE(pool.ok()) << pool.error().full();
    auto& p = **pool;
    EXPECT_EQ(p.size(), 2u);
    const auto samples = load_raw(kGoforward);

    auto a = p.try_acquire();
    auto b = p.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->index(), b->index());
    // With both decoders lent, the answer is an empty result instead of a wait for one to come
    // back.
    EXPECT_FALSE(p.try_acquire().has_value());
    EXPECT_EQ(p.in_use(), 2u);

    // Both decode at once, each on its own thread (not the caller's).
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> off_caller_thread{true};
    // The launch policy matters: without it the work could be deferred until get(), and the two
    // decodes would run one after the other.
    auto fa = std::async(std::launch::async, [&] {
        on_lease(*a, [&](Recognizer&) {
            return off_caller_thread = off_caller_thread && std::this_thread::get_id() != caller;
        });
        return decode_on(*a, samples);
    });
    auto fb = std::async(std::launch::async, [&] { return decode_on(*b, samples); });
    EXPECT_EQ(fa.get(), "go forward ten meters");
    EXPECT_EQ(fb.get(), "go forward ten meters");
    EXPECT_TRUE(off_caller_thread);

    // A session that ends mid-utterance: its decoder comes back at once (most recent
    // first) and the next holder starts clean.
    const auto index_a = a->index();
    // Returns a dummy 0, since on_lease() hands the job's result to set_value() and a void job has
    // none.
    on_lease(*a, [&](Recognizer& r) {
        EXPECT_TRUE(r.start("en-US").ok());
        EXPECT_TRUE(r.feed(std::span(samples).first(samples.size() / 2)).ok());
        return 0;
    });
    // Gives the decoder back with its utterance still open, as when a client disappears while
    // speaking.
    a.reset();
    EXPECT_EQ(p.in_use(), 1u);
    auto c = p.try_acquire();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index(), index_a);
    EXPECT_EQ(decode_on(*c, samples), "go forward ten meters");

    // Jobs run in the order they were posted.
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) c->post([&order, i](Recognizer&) { order.push_back(i); });
    // Waits for the five jobs above: post() does not report when they are done, but this one is
    // queued behind them. Only after that may this thread read the vector they fill.
    on_lease(*c, [](Recognizer&) { return 0; });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The folder is empty, so the factory fails, and create() must pass on that error instead of
// returning a pool with fewer decoders.
TEST(DecoderPool, FailsWithTheFactorysError) {
    test::TempDir dir;
    auto pool = DecoderPool::create(2, [&] { return make_pocketsphinx_recognizer(dir.path()); });
    ASSERT_FALSE(pool.ok());
    EXPECT_NE(pool.error().full().find("Failed to load the speech model"), std::string::npos);
}

}  // namespace
}  // namespace sotto::server

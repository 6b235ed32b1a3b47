// snapshot_download against a local hub (tests/hub/fake_hub.py) that plays the
// real one's redirects and headers and the faults the real one cannot be made to
// show: cut-off and stalled transfers, wrong checksums, refusals, hostile names.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "hub/file_sha256.hpp"
#include "hub/hub.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture::repo() spells this name out as the folder "models--org--model", so the two must change
// together.
constexpr auto kRepo = "org/model";
// The fake hub has to announce this same commit: the tests expect it as the content of refs/main
// and as the snapshot folder's name.
constexpr auto kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr auto kSmall = "config.json";
// Lies in a subfolder, unlike kSmall, so the tests also cover snapshot links that sit one level
// deeper.
constexpr auto kLarge = "weights/model.bin";
const auto kBound = 60s * SOTTO_TEST_SLOWDOWN;  // for events that take a second or two
// The refusal test searches error texts for this exact string, so it has to be a value that could
// not turn up there by chance.
const std::string kToken = "hf_SecretTokenValue123";

// requests() fills this by position from the log's JSON fields, so reordering the members would
// silently swap their values.
struct Request {
    std::string method, path, host, range, auth;
};

// A hub process with its own temporary folder and request log, so request counts start from zero
// with each instance. dir_ is declared before process_: the log path exists before the process
// starts, and the process object is destroyed before the folder is.
class FakeHub {
public:
    // Blocks until the hub has printed its port, so a constructed FakeHub can be used at once.
    // Each fault becomes its own --fault argument, passed on unchanged, for example "status=404".
    explicit FakeHub(const std::vector<std::string>& faults = {}) {
        std::vector<std::string> argv = {"/usr/bin/python3", SOTTO_SOURCE_DIR "/tests/hub/fake_hub.py", "--log",
                                         log().string()};
        for (const auto& f : faults) argv.insert(argv.end(), {"--fault", f});
        process_ = test::ChildProcess(argv);
        const auto line = process_.wait_for_line("PORT ", kBound);
        if (!line) throw std::runtime_error("the fake hub did not start: " + process_.err());
        // Skips the five characters of "PORT ": "PORT 40123" gives 40123.
        port_ = std::stoi(line->substr(5));
        // The output is read once, after the port line has arrived, so the hub must print its FILE
        // lines before PORT; a later one could be missed here.
        for (const auto& l : test::split_lines(process_.out())) {
            std::istringstream in(l);
            std::string word, name, sha;
            std::uint64_t size = 0;
            // A line counts if all four fields parse and the first is FILE. "FILE config.json abc
            // 42" stores {"abc", 42} under config.json, while "PORT 40123" runs out of fields and
            // is skipped.
            if (in >> word >> name >> sha >> size && word == "FILE") files_[name] = {sha, size};
        }
    }
    // Uses the numeric address on purpose: the large file is served under the host name
    // "localhost", and the token test tells the two hosts apart by that.
    std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
    // Every request so far: the hub logs each one before it answers.
    std::vector<Request> requests() const {
        std::vector<Request> out;
        for (const auto& line : test::split_lines(test::read_text(log()))) {
            const auto j = nlohmann::json::parse(line);
            out.push_back({j["method"], j["path"], j["host"], j["range"], j["auth"]});
        }
        return out;
    }
    // Counts transfers of the large file's content. Metadata requests and the redirecting hub
    // address are left out, so the size of the result is the number of times the content was asked
    // for.
    std::vector<Request> gets_of_large() const {
        std::vector<Request> out;
        for (auto& r : requests()) {
            if (r.method == "GET" && r.path.starts_with("/cdn/")) out.push_back(r);
        }
        return out;
    }
    // at() throws for a file the hub did not announce, so a mistyped name fails the test instead
    // of comparing against an empty checksum.
    const std::string& sha(const std::string& file) const { return files_.at(file).first; }
    std::uint64_t size(const std::string& file) const { return files_.at(file).second; }

private:
    fs::path log() const { return dir_.path() / "requests.log"; }
    test::TempDir dir_;
    test::ChildProcess process_;
    int port_ = 0;
    std::map<std::string, std::pair<std::string, std::uint64_t>> files_;
};

// The cache is a subfolder that the fixture does not create itself. Tests can therefore check that
// a refused request never made it, and that nothing was written beside it.
struct Fixture {
    test::TempDir dir;
    fs::path cache() const { return dir.path() / "cache"; }
    fs::path repo() const { return cache() / "models--org--model"; }
    HubOptions options(const std::string& endpoint) const {
        HubOptions o;
        o.endpoint = endpoint;
        o.cache_dir = cache();
        return o;
    }
    // Every file under `folder`, as paths relative to it.
    static std::vector<std::string> listing(const fs::path& folder) {
        std::vector<std::string> out;
        // With the error code, a folder that does not exist gives an empty list instead of an
        // exception. An expected empty list thus means "no files", whether or not the folder is
        // there.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_directory()) out.push_back(fs::relative(it->path(), folder).string());
        }
        // Directory order is unspecified; sorting makes the result comparable with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The second field of a FileRequest, left out here, says whether the file is required; the default
// is yes, and the optional-file test passes false.
const std::vector<FileRequest> kBoth = {{kSmall}, {kLarge}};

std::string text_of(const Result<fs::path>& r) { return r ? "ok: " + r->string() : r.error().full(); }

TEST(HubDownload, FillsTheCacheLayoutAndKeepsTheTokenOnTheHub) {
    FakeHub hub;
    Fixture f;
    auto options = f.options(hub.endpoint());
    options.token = kToken;
    std::vector<Progress> reports;
    const auto result = snapshot_download(kRepo, kBoth, options, [&](const Progress& p) { reports.push_back(p); });
    ASSERT_TRUE(result) << text_of(result);

    const fs::path snapshot = f.repo() / "snapshots" / kCommit;
    EXPECT_EQ(*result, snapshot);
    EXPECT_EQ(test::read_text(f.repo() / "refs/main"), kCommit);
    // A git blob id names the small file, the SHA-256 the large one: the hub's ETags.
    const auto small_etag = fs::read_symlink(snapshot / kSmall).filename().string();
    // Links are relative to their own folder: from snapshots/<commit>/ two steps up reach the
    // repository folder. The large file sits in weights/ below that, so its link needs three.
    EXPECT_EQ(fs::read_symlink(snapshot / kSmall), fs::path("../../blobs") / small_etag);
    EXPECT_EQ(fs::read_symlink(snapshot / kLarge), fs::path("../../../blobs") / hub.sha(kLarge));
    EXPECT_EQ(sha256_of(snapshot / kLarge), hub.sha(kLarge));
    EXPECT_EQ(sha256_of(snapshot / kSmall), hub.sha(kSmall));
    // listing() sorts, so this order holds while the large file's SHA-256 sorts before the small
    // file's ETag; new file contents in the fake hub may require swapping them. The exact list
    // also shows that no ".incomplete" file is left.
    EXPECT_EQ(Fixture::listing(f.repo() / "blobs"), (std::vector<std::string>{hub.sha(kLarge), small_etag}));
    EXPECT_TRUE(fs::exists(f.cache() / ".locks/models--org--model" / (hub.sha(kLarge) + ".lock")));

    // The token went to the hub's own address, after its relative redirect too,
    // and never to the other host the large file was sent to.
    const auto requests = hub.requests();
    ASSERT_FALSE(requests.empty());
    // Without these flags the loop would pass even if no redirect had been followed, and the token
    // check would prove nothing.
    bool saw_cdn = false, saw_resolve_cache = false;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.method + " " + r.host + r.path);
        if (r.host.starts_with("localhost:")) {
            saw_cdn = true;
            EXPECT_EQ(r.auth, "");
        } else {
            EXPECT_EQ(r.auth, "Bearer " + kToken);
        }
        saw_resolve_cache |= r.path.starts_with("/api/resolve-cache/");
    }
    EXPECT_TRUE(saw_cdn);
    EXPECT_TRUE(saw_resolve_cache);

    const std::uint64_t total = hub.size(kSmall) + hub.size(kLarge);
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // The total covers both files from the first report on, so it must be known before any
        // content is counted; done runs on across the files and does not start again at the
        // second.
        EXPECT_EQ(reports[i].total, total);
        if (i > 0) {
            EXPECT_GE(reports[i].done, reports[i - 1].done);
        }
    }
    EXPECT_EQ(reports.back().done, total);

    // Again: the hub is asked what is current, nothing is fetched, and the one
    // report says that all of it is there.
    reports.clear();
    const auto again = snapshot_download(kRepo, kBoth, options, [&](const Progress& p) { reports.push_back(p); });
    ASSERT_TRUE(again) << text_of(again);
    EXPECT_EQ(*again, snapshot);
    // The one transfer is the first call's; the log covers both calls, so a second fetch would
    // make this 2.
    EXPECT_EQ(hub.gets_of_large().size(), 1u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back().done, total);
    EXPECT_EQ(reports.back().total, total);
}

TEST(HubDownload, ResumesACutOffTransferWithARangeRequest) {
    FakeHub hub({"cut"});
    Fixture f;
    const auto result = snapshot_download(kRepo, {{kLarge}}, f.options(hub.endpoint()));
    ASSERT_TRUE(result) << text_of(result);
    EXPECT_EQ(sha256_of(*result / kLarge), hub.sha(kLarge));
    const auto gets = hub.gets_of_large();
    // Both requests come from a single call, which retries by itself. The fault cuts the transfer
    // at half: for a file of 1000 bytes the second request would ask for "bytes=500-".
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].range, "");
    EXPECT_EQ(gets[1].range, fmt::format("bytes={}-", hub.size(kLarge) / 2));
}

TEST(HubDownload, CancelKeepsThePartialFileForTheNextCall) {
    FakeHub hub({"slow"});
    Fixture f;
    const auto options = f.options(hub.endpoint());
    std::atomic<bool> cancel{false};
    const auto progress = [&](const Progress& p) {
        // Waits for the first bytes of the file before cancelling, so that there is a partial file
        // to keep; the slow transfer leaves time for the flag to be noticed before the end.
        if (p.file == kLarge && p.done > 0) cancel = true;
    };
    const auto cancelled = snapshot_download(kRepo, {{kLarge}}, options, progress, &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_NE(cancelled.error().full().find("cancelled"), std::string::npos) << cancelled.error().full();
    const fs::path partial = f.repo() / "blobs" / (hub.sha(kLarge) + ".incomplete");
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, hub.size(kLarge));
    // The final blob name, the snapshot link and the ref must not appear for an unfinished
    // download, or a later cache lookup would take it for a complete one.
    EXPECT_FALSE(fs::exists(f.repo() / "blobs" / hub.sha(kLarge)));
    EXPECT_FALSE(fs::exists(f.repo() / "snapshots" / kCommit / kLarge));
    EXPECT_FALSE(fs::exists(f.repo() / "refs/main"));

    const auto resumed = snapshot_download(kRepo, {{kLarge}}, options);
    ASSERT_TRUE(resumed) << text_of(resumed);
    EXPECT_EQ(sha256_of(*resumed / kLarge), hub.sha(kLarge));
    const auto gets = hub.gets_of_large();
    ASSERT_EQ(gets.size(), 2u);
    // The next call continues from the size found on disk, so the bytes already kept are not
    // fetched again.
    EXPECT_EQ(gets[1].range, fmt::format("bytes={}-", kept));
    EXPECT_FALSE(fs::exists(partial));
}

TEST(HubDownload, WrongChecksumLeavesNothingBehind) {
    FakeHub hub({"badsum"});
    Fixture f;
    const auto result = snapshot_download(kRepo, {{kLarge}}, f.options(hub.endpoint()));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().full().find("checksum"), std::string::npos) << result.error().full();
    // Unlike after a cancel, the partial file must go too: resuming from content with a wrong
    // checksum could not give the right one.
    EXPECT_EQ(Fixture::listing(f.repo() / "blobs"), std::vector<std::string>{});
    EXPECT_EQ(Fixture::listing(f.repo() / "snapshots"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(f.repo() / "refs/main"));
}

// Answers that end the download with an error naming the repository, the file and
// the cache, and never the token.
TEST(HubDownload, RefusalsNameWhatFailed) {
    const struct {
        std::string status;
        std::string says;
    } cases[] = {
        {"401", "needs a token or is gated/private"},
        {"403", "needs a token or is gated/private"},
        {"404", "no such repository or file"},
        // Trouble at the hub: the cache may stand in, but it is empty here.
        {"500", "HTTP 500"},
        {"429", "HTTP 429"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeHub hub({"status=" + c.status});
        Fixture f;
        auto options = f.options(hub.endpoint());
        options.token = kToken;
        const auto result = snapshot_download(kRepo, kBoth, options);
        ASSERT_FALSE(result);
        const std::string text = result.error().full();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_NE(text.find(kRepo), std::string::npos) << text;
        EXPECT_NE(text.find(kSmall), std::string::npos) << text;
        EXPECT_NE(text.find(f.cache().string()), std::string::npos) << text;
        // The token was set in the options above, so its absence from the text means something.
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    }
}

TEST(HubDownload, OptionalFileMissingFromTheRepository) {
    FakeHub hub;
    Fixture f;
    const auto result = snapshot_download(kRepo, {{kSmall}, {"tokenizer.json", false}}, f.options(hub.endpoint()));
    ASSERT_TRUE(result) << text_of(result);
    EXPECT_TRUE(fs::exists(*result / kSmall));
    EXPECT_FALSE(fs::exists(*result / "tokenizer.json"));

    // The same missing file, now required by default, turns the skipped file into an error that
    // names it.
    const auto required = snapshot_download(kRepo, {{kSmall}, {"tokenizer.json"}}, f.options(hub.endpoint()));
    ASSERT_FALSE(required);
    EXPECT_NE(required.error().full().find("tokenizer.json"), std::string::npos) << required.error().full();
}

// A hub that stops answering fails the call within its time-out instead of
// holding it forever.
TEST(HubDownload, StalledHubFailsWithinTheTimeout) {
    const struct {
        std::string fault;
        bool metadata;  // the metadata request stalls, else the transfer
    } cases[] = {{"stall-get", false}, {"stall-head", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        FakeHub hub({c.fault});
        Fixture f;
        // Shortens just the time-out that belongs to the stalled phase; the other keeps its
        // default, so a mix-up between the two would show.
        auto options = f.options(hub.endpoint());
        (c.metadata ? options.etag_timeout : options.download_timeout) = 1s;
        auto call = std::async(std::launch::async, [&] { return snapshot_download(kRepo, {{kLarge}}, options); });
        ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
        const auto result = call.get();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().full().find(kLarge), std::string::npos) << result.error().full();
        if (!c.metadata) {
            // A stalled transfer keeps its partial file for resuming. The metadata case has
            // nothing to check, since the blob's name comes from the answer that never arrived.
            EXPECT_TRUE(fs::exists(f.repo() / "blobs" / (hub.sha(kLarge) + ".incomplete")));
        }
    }
}

// Names the hub sends become file names: none may lead outside the cache.
TEST(HubDownload, HostileNamesFromTheHubAreRefused) {
    // The second commit is 39 hex digits and a slash, the same length as a real one, so checking
    // the length alone would let it through.
    const std::string cases[] = {
        "commit=../../../../escape",
        "commit=0123456789abcdef0123456789abcdef0123456/",
        "etag=../../../escape",
        "etag=a/b",
        "etag=.hidden",
        "etag=",
    };
    for (const auto& fault : cases) {
        SCOPED_TRACE(fault);
        FakeHub hub({fault});
        Fixture f;
        const auto result = snapshot_download(kRepo, kBoth, f.options(hub.endpoint()));
        ASSERT_FALSE(result);
        // Nothing beside the cache folder, and nothing but folders in it.
        for (const auto& entry : fs::directory_iterator(f.dir.path())) EXPECT_EQ(entry.path(), f.cache());
        // listing() leaves out folders, so empty ones created before the refusal are accepted.
        EXPECT_EQ(Fixture::listing(f.cache()), std::vector<std::string>{});
    }
}

TEST(HubDownload, OfflineAndTheCacheLookupUseTheCacheWithoutAnyRequest) {
    Fixture f;
    fs::path snapshot;
    {
        // Lives for this block alone. The cases below start hubs of their own, whose logs do not
        // contain this download's requests.
        FakeHub first;
        const auto result = snapshot_download(kRepo, {{kSmall}}, f.options(first.endpoint()));
        ASSERT_TRUE(result) << text_of(result);
        snapshot = *result;
    }
    const struct {
        const char* name;
        std::vector<FileRequest> files;
        bool empty_cache;
        bool ok;
    } cases[] = {
        {"cached file", {{kSmall}}, false, true},
        {"optional file not cached", {{kSmall}, {kLarge, false}}, false, true},
        {"required file not cached", {{kSmall}, {kLarge}}, false, false},
        {"nothing cached", {{kSmall}}, true, false},
    };
    // Offline, and the cache lookup that never asks the hub even when online.
    for (const bool lookup : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lookup ? " (cached_snapshot)" : " (offline)"));
            FakeHub hub;
            test::TempDir empty;
            auto options = f.options(hub.endpoint());
            // In the lookup round offline stays false, so cached_snapshot has to avoid the hub by
            // itself and not because of the option.
            options.offline = !lookup;
            if (c.empty_cache) options.cache_dir = empty.path();
            const auto result =
                lookup ? cached_snapshot(kRepo, c.files, options) : snapshot_download(kRepo, c.files, options);
            ASSERT_EQ(result.ok(), c.ok) << text_of(result);
            if (c.ok) {
                EXPECT_EQ(*result, snapshot);
            } else {
                const std::string text = result.error().full();
                EXPECT_NE(text.find(kRepo), std::string::npos) << text;
                EXPECT_NE(text.find(options.cache_dir.string()), std::string::npos) << text;
            }
            // The hub is running and reachable, so an empty log shows that no request was tried,
            // not that one failed.
            EXPECT_EQ(hub.requests().size(), 0u);
        }
}

TEST(HubDownload, UnreachableHubFallsBackToTheCachedSnapshot) {
    Fixture f;
    fs::path snapshot;
    {
        // Fills the cache with the small file and is gone at the end of the block; the calls below
        // use an endpoint that refuses connections.
        FakeHub hub;
        const auto result = snapshot_download(kRepo, {{kSmall}}, f.options(hub.endpoint()));
        ASSERT_TRUE(result) << text_of(result);
        snapshot = *result;
    }
    test::ClosedPort closed;
    const auto endpoint = fmt::format("http://127.0.0.1:{}", closed.port());
    const auto cached = snapshot_download(kRepo, {{kSmall}}, f.options(endpoint));
    ASSERT_TRUE(cached) << text_of(cached);
    EXPECT_EQ(*cached, snapshot);

    // Not cached: the error gives the network's reason and the cache folder.
    const auto missing = snapshot_download(kRepo, {{kSmall}, {kLarge}}, f.options(endpoint));
    // The large file was never fetched, so the cached snapshot cannot satisfy this request and the
    // fallback fails too.
    ASSERT_FALSE(missing);
    const std::string text = missing.error().full();
    // Leaves out the first letter to match "Connect" as well as "connect".
    EXPECT_NE(text.find("onnect"), std::string::npos) << text;  // curl's "Failed to connect ..."
    EXPECT_NE(text.find(f.cache().string()), std::string::npos) << text;
}

// Two downloads of one blob at once: one transfer, the other waits on the blob's
// lock and then finds it complete.
TEST(HubDownload, ConcurrentDownloadsShareOneTransfer) {
    // The slow transfer keeps the first call busy long enough for the second to meet it in
    // progress.
    FakeHub hub({"slow"});
    Fixture f;
    const auto options = f.options(hub.endpoint());
    auto first = std::async(std::launch::async, [&] { return snapshot_download(kRepo, {{kLarge}}, options); });
    auto second = std::async(std::launch::async, [&] { return snapshot_download(kRepo, {{kLarge}}, options); });
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a) << text_of(a);
    ASSERT_TRUE(b) << text_of(b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(hub.gets_of_large().size(), 1u);
    // The waiting call must leave no partial file or second copy of its own behind.
    EXPECT_EQ(Fixture::listing(f.repo() / "blobs"), std::vector<std::string>{hub.sha(kLarge)});
    EXPECT_EQ(sha256_of(*a / kLarge), hub.sha(kLarge));
}

TEST(HubDownload, RequestsThatAreNoPaths) {
    Fixture f;
    // These requests have to be refused before any network or disk work, so no hub is started for
    // the endpoint.
    const HubOptions options = f.options("http://127.0.0.1:9");
    const struct {
        const char* name;
        std::string repo;
        std::vector<FileRequest> files;
        std::string revision;
    } cases[] = {
        {"repository", "../x", {{kSmall}}, "main"},          {"file up", kRepo, {{"../../../x"}}, "main"},
        {"absolute file", kRepo, {{"/etc/passwd"}}, "main"}, {"empty component", kRepo, {{"a//b"}}, "main"},
        {"revision up", kRepo, {{kSmall}}, "../../x"},       {"no files", kRepo, {}, "main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options;
        o.revision = c.revision;
        EXPECT_FALSE(snapshot_download(c.repo, c.files, o));
    }
    // Checked once after all the cases: a refused request does not even create the cache folder.
    EXPECT_FALSE(fs::exists(f.cache()));
}

}  // namespace
}  // namespace sotto::hub

// A first-time user's server: whisper-tiny comes from a local hub (fake_hub.py,
// replaying the shared cache's snapshot) into an empty cache while English is served
// by PocketSphinx; a hub that is down fails the model, which is tried again; the
// state is told on standard output; a pre-fetch fills the cache and exits. All
// through the real sotto-server and real WebSocket sessions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "server/hub_support.hpp"
#include "server/probe.hpp"
#include "server/process.hpp"
#include "support/test_support.hpp"
#include "tools/wav.hpp"

namespace sotto::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A real sotto-server runs against a local hub that flag files switch, and is watched through its
// status lines on standard output, its log on standard error, its health URL and probe sessions.
// FallbackServer starts the process and learns its address from the log; a test then waits for a
// state, runs sessions, and raises a flag to let the hub go on. Which engine served a session is
// read from phrases in the log and from the style of the text. The hub must exist before the
// server, whose environment carries the hub's endpoint.
const std::string kGoforwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";
const std::string kStatusPrefix = "sotto-server status ";
// Printed on standard output only once the model is ready. The similar "listening on" line in the
// log comes earlier, when the fallback can already take sessions, so the two must not be exchanged
// in a check.
const std::string kListeningPrefix = "sotto-server listening on ";

// The status lines printed so far, as JSON.
std::vector<json> status_lines(const std::string& out) {
    // Other output is passed over, but a line with the prefix and broken JSON throws and so fails
    // the test.
    std::vector<json> lines;
    for (const auto& line : split_lines(out)) {
        if (line.rfind(kStatusPrefix, 0) == 0) lines.push_back(json::parse(line.substr(kStatusPrefix.size())));
    }
    return lines;
}

// A test speech file as the raw PCM the probe sends.
std::string raw_speech(const TempDir& dir, const std::string& name) {
    // The samples are written as they lie in memory, 16-bit and without a header, so nothing in
    // the file tells its rate; that is why 16000 Hz is checked here. The file lives in `dir` and
    // goes with it.
    auto wav = tools::read_wav_file(source_path("tests/fixtures/speech/" + name + ".wav"));
    EXPECT_TRUE(wav.ok()) << wav.error().full();
    // EXPECT_TRUE records a failure but does not leave the function, so this return is what keeps
    // the lines below from using a missing result.
    if (!wav) return {};
    EXPECT_EQ(wav->sample_rate, 16000u);
    const auto path = dir.path() / (name + ".raw");
    // The stream is a temporary, closed at the end of this statement, so the data is flushed
    // before the path is handed to a probe.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav->samples.data()),
               static_cast<std::streamsize>(wav->samples.size() * sizeof(std::int16_t)));
    return path.string();
}

// The entries are keyed by file name with its extension, such as "en_weather.wav". A missing entry
// becomes null, on which value() throws, so a misspelt name does not pass as an empty reference.
std::string reference_text(const std::string& name) {
    std::ifstream in(source_path("tests/fixtures/speech/texts.json"));
    return json::parse(in)[name + ".wav"].value("text", "");
}

// The words of a text, lower case, without punctuation.
std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    std::string word;
    // The added space ends the last word, which would otherwise never be inserted. "Don't go, go"
    // gives {"don't", "go"}: the apostrophe belongs to the word and repeats collapse.
    for (const char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '\'') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            out.insert(word);
            word.clear();
        }
    }
    return out;
}

// The share of the reference's words that the recognised text holds.
double words_found(const std::string& text, const std::string& reference) {
    // Both sides are sets, so order and repeats do not matter and extra recognised words cost
    // nothing. For the reference "the sun, the rain" the text "the rain" holds 2 of 3 words, about
    // 0.67.
    const auto got = words(text);
    const auto want = words(reference);
    const auto found = std::count_if(want.begin(), want.end(), [&](const std::string& w) { return got.contains(w); });
    // An empty reference scores 0 rather than dividing by zero, so it fails a threshold instead of
    // passing it.
    return want.empty() ? 0 : static_cast<double>(found) / static_cast<double>(want.size());
}

// PocketSphinx writes lower-case words without punctuation; Whisper does not.
bool reads_like_pocketsphinx(const std::string& text) {
    // One capital, full stop or comma is enough to say no. Empty text is also a no, or a session
    // without a result would pass for PocketSphinx.
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return std::isupper(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ',';
    });
}

// Callers pass the whole log so far, so the numbers are running totals since the server started
// and grow from one check to the next.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::string describe(const ChildProcess& p) { return "stdout:\n" + p.out() + "\nstderr:\n" + p.err(); }

// Under the sanitizers, a report in a log is a failure.
void expect_no_sanitizer_report(const std::string& log) {
    // "Sanitizer" matches the headings of AddressSanitizer and its relatives; the
    // undefined-behaviour checks word their reports as "runtime error" instead, hence the second
    // search.
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

// SIGTERM: a clean stop with status 0.
void expect_clean_stop(ChildProcess& server) {
    // The limit is stretched by the slowdown factor for slow builds. This ends the process, so it
    // belongs after the last session or health request of a test.
    server.stop(20s * SOTTO_TEST_SLOWDOWN);
    EXPECT_EQ(server.exit_code(), 0) << server.err();
    expect_no_sanitizer_report(server.err());
}

// sotto-server on whisper-tiny with the English fallback and status lines, its
// model from `endpoint` into `cache`, one recogniser per pool.
class FallbackServer {
public:
    // A start that fails leaves `url` empty instead of raising a test failure, because ASSERT
    // macros cannot be used in a constructor. Each test therefore checks `url` before using the
    // server.
    FallbackServer(const std::string& endpoint, const fs::path& cache, const std::vector<std::string>& extra = {}) {
        // Port 0 lets the system choose, so test servers do not collide, and the address has to be
        // read from the log afterwards.
        std::vector<std::string> argv{build_path("sotto-server"), "--port",           "0", "--max-sessions", "1",
                                      "--english-fallback",      "--status-lines"};
        for (const auto& a : whisper_tiny_args()) argv.push_back(a);
        argv.insert(argv.end(), extra.begin(), extra.end());
        // HF_HUB_OFFLINE is removed because a value inherited from the developer's shell would
        // keep the server from asking the hub at all.
        process = ChildProcess(argv, {.env = {{"HF_ENDPOINT", endpoint},
                                              {"HF_HUB_CACHE", cache.string()},
                                              {"SPDLOG_LEVEL", "debug"}},
                                      .unset = {"HF_HUB_OFFLINE"}});
        const std::string listening = "INFO  sotto::server] listening on ";
        // The wait also ends when the process has exited, so a server that dies at once does not
        // cost the full time limit; the search below then tells the two outcomes apart.
        if (!wait_until([&] { return process.err().find(listening) != std::string::npos || !process.running(); },
                        120s * SOTTO_TEST_SLOWDOWN)) {
            return;
        }
        const auto log = process.err();
        const auto at = log.find(listening);
        if (at == std::string::npos) return;
        const auto begin = at + listening.size();
        // The address runs up to the next space. Were there none, the huge count that results
        // would simply be cut off at the end of the log.
        url = log.substr(begin, log.find(' ', begin) - begin);
        health_url = "http" + url.substr(2) + "healthz";
    }

    // Waits for a status line that `accept` takes; the line (null when none came).
    json wait_status(const std::function<bool(const json&)>& accept, std::chrono::milliseconds timeout) {
        // Each poll reads the status lines from the beginning, so the earliest match wins, even
        // one printed before the call. A caller that needs a later occurrence has to say so in
        // `accept`.
        json found;
        wait_until(
            [&] {
                for (const auto& line : status_lines(process.out())) {
                    if (accept(line)) {
                        found = line;
                        return true;
                    }
                }
                // A process that has ended prints nothing more, so waiting stops and the result
                // stays null.
                return !process.running();
            },
            timeout);
        return found;
    }

    ChildProcess process;
    std::string url;
    std::string health_url;
};

bool is_state(const json& line, const std::string& state) { return line.value("state", "") == state; }

class FallbackTest : public ::testing::Test {
protected:
    // A skip or a failed assertion in here keeps the test body from running, so the tests may rely
    // on the recording and on a snapshot path that is not empty.
    void SetUp() override {
        if (!fs::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
        std::string why;
        snapshot_ = tiny_snapshot(why).value_or("");
        ASSERT_FALSE(snapshot_.empty()) << why;
    }
    // Only names the folder and does not create it, so the server starts from a cache that does
    // not exist yet. Each test has its own, because `dir_` belongs to the fixture object.
    fs::path cache() const { return dir_.path() / "cache"; }
    fs::path flag(const std::string& name) const { return dir_.path() / name; }
    // The file's existence is the whole signal, so it is left empty. A flag that a test names but
    // does not raise keeps the hub in its first state to the end.
    static void raise(const fs::path& flag) { std::ofstream(flag).close(); }

    TempDir dir_;
    fs::path snapshot_;
};

// The download is held at 40 %: English tags are served by PocketSphinx at once,
// every other language is told to wait; once the model is in, the status lines have
// told each step in order and every language goes to Whisper.
TEST_F(FallbackTest, WhileTheModelDownloadsEnglishIsServedByPocketSphinx) {
    FakeHub hub(snapshot_, {"--hold-at", "0.4", "--release", flag("release").string()});
    ASSERT_FALSE(hub.endpoint().empty()) << hub.log();
    FallbackServer server(hub.endpoint(), cache(), {"--idle-seconds", "600"});
    ASSERT_FALSE(server.url.empty()) << describe(server.process);
    // The bound of 0.3 lies below the hold point of 0.4, so the reported share need not match the
    // hub's own figure exactly.
    const auto held = server.wait_status(
        [](const json& l) { return is_state(l, "downloading") && l.value("progress", 0.0) >= 0.3; },
        120s * SOTTO_TEST_SLOWDOWN);
    ASSERT_FALSE(held.is_null()) << describe(server.process);

    const auto [code, health] = get_json(server.health_url);
    // The status code speaks for the model, not for whether sessions are possible: it is 503
    // although English is being served, and "fallback" in the body tells that.
    EXPECT_EQ(code, 503);
    EXPECT_EQ(health.value("state", ""), "downloading") << health.dump();
    EXPECT_EQ(health.value("fallback", ""), "pocketsphinx") << health.dump();
    EXPECT_FALSE(health.contains("error")) << health.dump();

    // Real speech, end to end through the fallback.
    const auto weather = raw_speech(dir_, "en_weather");
    const auto text = expect_good_session(probe({"stream", server.url, weather, "--lang", "en-US"}));
    const double found = words_found(text, reference_text("en_weather"));
    std::printf("PocketSphinx on en_weather.wav: %.0f %% of the words: %s\n", found * 100, text.c_str());
    // Recognition is not exact, so a share of the words is asked for here, while the short
    // recording below is compared in full.
    EXPECT_GE(found, 0.7) << text;
    EXPECT_TRUE(reads_like_pocketsphinx(text)) << text;

    const struct {
        const char* lang;
        // The language part of the tag decides, whatever its case: "EN-gb" is English, but "eng"
        // is not merely for starting with "en", and an empty tag is not taken as English.
        bool served;
    } tags[] = {{"en", true}, {"EN-gb", true}, {"zh-CN", false}, {"eng", false}, {"", false}};
    for (const auto& t : tags) {
        SCOPED_TRACE(std::string("language \"") + t.lang + "\"");
        const auto r = probe({"stream", server.url, kGoforwardRaw, "--lang", t.lang});
        if (t.served) {
            EXPECT_EQ(expect_good_session(r), "go forward ten meters");
        } else {
            expect_refused(r, "the speech model is still downloading (");
        }
    }
    // The weather recording, "en" and "EN-gb" make three. The refused tags add none, so they were
    // turned away before taking a recogniser.
    EXPECT_EQ(count(server.process.err(), "recogniser 0 of the English fallback)"), 3u) << server.process.err();
    EXPECT_EQ(server.process.out().find(kListeningPrefix), std::string::npos);

    // An English session still open on the fallback when the model comes in.
    ChildProcess holder({"/usr/bin/python3", source_path("tests/server/ws_probe.py"), "hold", server.url, "600"});
    // The held session must have its recogniser before the model is released. Otherwise the model
    // could win the race, and there would be no fallback session for the checks below.
    ASSERT_TRUE(wait_until([&] { return count(server.process.err(), "of the English fallback)") == 4; }, 60s))
        << describe(server.process);

    raise(flag("release"));
    const auto ready = server.process.wait_for_line(kListeningPrefix, 300s * SOTTO_TEST_SLOWDOWN);
    ASSERT_TRUE(ready) << describe(server.process);
    EXPECT_EQ(*ready, kListeningPrefix + server.url);
    // Its recogniser, and so the fallback, stay until it ends.
    const std::string freed = "the English fallback is freed";
    // Read while the holder is still connected. The next check confirms that it has not ended by
    // itself, without which a missing message would prove little.
    EXPECT_EQ(server.process.err().find(freed), std::string::npos);
    EXPECT_TRUE(holder.running());
    holder.stop();
    EXPECT_TRUE(wait_until([&] { return server.process.err().find(freed) != std::string::npos; }, 30s))
        << describe(server.process);

    // downloading (rising, one line per percent at most, up to 1.0), loading, ready,
    // then the line that says where it listens, last.
    const auto out = split_lines(server.process.out());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), kListeningPrefix + server.url);
    const auto lines = status_lines(server.process.out());
    // The one extra line is the listening line, so the equation shows that nothing else was
    // printed to standard output.
    EXPECT_EQ(lines.size() + 1, out.size()) << server.process.out();
    // Four is the least possible here: one line for the held download, one for its end at 1.0,
    // then loading and ready.
    ASSERT_GE(lines.size(), 4u) << server.process.out();
    std::vector<std::string> states;
    // Starts below zero so that a first progress of 0 passes the strictly-greater check.
    double last_progress = -1;
    for (const auto& l : lines) {
        EXPECT_EQ(l.value("model", ""), "openai/whisper-tiny") << l.dump();
        const auto state = l.value("state", "");
        // Runs of the same state are merged, so the many download lines become one entry while a
        // return to an earlier state would still show.
        if (states.empty() || states.back() != state) states.push_back(state);
        if (state == "downloading") {
            const double progress = l.at("progress").get<double>();
            EXPECT_GT(progress, last_progress) << server.process.out();
            // Rounding to the nearest percent must give the same number back: 0.4 becomes
            // floor(40.5) / 100 = 0.4, whereas 0.404 would also become 0.4 and fail.
            EXPECT_DOUBLE_EQ(progress, std::floor(progress * 100 + 0.5) / 100) << "whole percents";
            last_progress = progress;
        } else {
            EXPECT_FALSE(l.contains("progress")) << l.dump();
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"downloading", "loading", "ready"})) << server.process.out();
    EXPECT_EQ(last_progress, 1.0);

    const auto [ready_code, ready_health] = get_json(server.health_url);
    EXPECT_EQ(ready_code, 200);
    EXPECT_EQ(ready_health.value("state", ""), "ready");
    EXPECT_FALSE(ready_health.contains("fallback")) << ready_health.dump();

    // Now Whisper takes every language, English too.
    const auto zh = raw_speech(dir_, "zh_weather");
    expect_good_session(probe({"stream", server.url, zh, "--lang", "zh-CN"}), 0);
    EXPECT_NE(server.process.err().find("started (language \"zh-CN\", recogniser 0)"), std::string::npos)
        << server.process.err();
    const auto whisper_text = expect_good_session(probe({"stream", server.url, weather, "--lang", "en-US"}), 0);
    // This rests on Whisper writing at least one capital, full stop or comma for this recording,
    // which the fallback's text above did not have.
    EXPECT_FALSE(reads_like_pocketsphinx(whisper_text)) << whisper_text;
    // Still the four sessions from before the release, so neither of the last two went to the
    // fallback.
    EXPECT_EQ(count(server.process.err(), "of the English fallback"), 4u);
    expect_clean_stop(server.process);
}

// The hub is down: the model fails with the error as logged, English goes on, other
// languages are told why; a stop during the wait for the next try is prompt.
TEST_F(FallbackTest, AHubThatIsDownFailsTheModelAndEnglishGoesOn) {
    // The flag "up" is not raised in this test, so the hub stays down throughout.
    FakeHub hub(snapshot_, {"--down-until", flag("up").string()});
    ASSERT_FALSE(hub.endpoint().empty()) << hub.log();
    FallbackServer server(hub.endpoint(), cache());
    ASSERT_FALSE(server.url.empty()) << describe(server.process);
    const auto failed = server.wait_status([](const json& l) { return is_state(l, "failed"); }, 60s);
    ASSERT_FALSE(failed.is_null()) << describe(server.process);
    const auto error = failed.value("error", "");
    // rfind from position 0 tests for a prefix. The cause that follows the cache path is left
    // open.
    EXPECT_EQ(error.rfind("Failed to download the speech model openai/whisper-tiny into the cache " + cache().string(), 0),
              0u)
        << error;
    // The newline at the end makes the match cover the rest of the log line, so the status line
    // carries the error uncut.
    EXPECT_NE(server.process.err().find("ERROR sotto::server] " + error + "\n"), std::string::npos)
        << "the error as logged\n"
        << describe(server.process);
    // No --retry-interval is given here, so this is the server's default; the next test sets its
    // own.
    EXPECT_EQ(failed.value("retry_seconds", 0), 600);
    EXPECT_EQ(failed.value("model", ""), "openai/whisper-tiny");
    EXPECT_EQ(status_lines(server.process.out()).front().value("state", ""), "downloading");

    const auto [code, health] = get_json(server.health_url);
    EXPECT_EQ(code, 503);
    EXPECT_EQ(health.value("state", ""), "failed") << health.dump();
    EXPECT_EQ(health.value("error", ""), error) << health.dump();
    EXPECT_EQ(health.value("fallback", ""), "pocketsphinx") << health.dump();
    EXPECT_EQ(health.value("decoders", 0), 1) << health.dump();

    EXPECT_EQ(expect_good_session(probe({"stream", server.url, kGoforwardRaw, "--lang", "en"})),
              "go forward ten meters");
    // The refusal ends in the very error already compared with the log and the health answer, so a
    // client learns the same cause as the operator.
    expect_refused(probe({"stream", server.url, kGoforwardRaw, "--lang", "zh-CN"}),
                   "the speech model could not be downloaded: " + error);

    const auto t0 = std::chrono::steady_clock::now();
    // The next try is up to 600 s away and the stop is allowed 20 s times the slowdown, so a
    // server that sat out its wait would not pass.
    expect_clean_stop(server.process);
    std::printf("stopped %.2f s after SIGTERM in the wait for the next try\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_NE(server.process.err().find("received SIGTERM, stopping"), std::string::npos);
    EXPECT_EQ(server.process.out().find(kListeningPrefix), std::string::npos);
}

// Once the hub is back, the next try downloads the model and every language is
// served by Whisper.
TEST_F(FallbackTest, TheModelIsTriedAgainUntilTheHubIsBack) {
    FakeHub hub(snapshot_, {"--down-until", flag("up").string()});
    ASSERT_FALSE(hub.endpoint().empty()) << hub.log();
    // With the default interval the test would wait ten minutes for the second try.
    FallbackServer server(hub.endpoint(), cache(), {"--retry-interval", "1"});
    ASSERT_FALSE(server.url.empty()) << describe(server.process);
    const auto failed = server.wait_status([](const json& l) { return is_state(l, "failed"); }, 60s);
    ASSERT_FALSE(failed.is_null()) << describe(server.process);
    EXPECT_EQ(failed.value("retry_seconds", 0), 1);
    // At least one more try while the hub is still down.
    ASSERT_TRUE(wait_until([&] { return count(server.process.err(), "trying the speech model") >= 2; }, 60s))
        << describe(server.process);

    raise(flag("up"));
    const auto ready = server.process.wait_for_line(kListeningPrefix, 300s * SOTTO_TEST_SLOWDOWN);
    ASSERT_TRUE(ready) << describe(server.process);
    const auto lines = status_lines(server.process.out());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back().value("state", ""), "ready");
    // Only the last two lines are fixed. How many failed and downloading lines come before them
    // depends on how often the server tried while the hub was down.
    EXPECT_EQ(lines[lines.size() - 2].value("state", ""), "loading");
    EXPECT_EQ(get_json(server.health_url).second.value("state", ""), "ready");

    const auto zh = raw_speech(dir_, "zh_weather");
    expect_good_session(probe({"stream", server.url, zh, "--lang", "zh-CN"}), 0);
    EXPECT_NE(server.process.err().find("started (language \"zh-CN\", recogniser 0)"), std::string::npos)
        << server.process.err();
    // The cached folder carries the name of the snapshot the hub replays, so finding the file
    // there shows that the revision was kept as well.
    EXPECT_TRUE(fs::is_regular_file(cache() / "models--openai--whisper-tiny" / "snapshots" / snapshot_.filename() /
                                    "model.safetensors"));
    expect_clean_stop(server.process);
}

// A model already in the cache is never said to be downloading, even when the hub
// cannot be asked about it.
TEST_F(FallbackTest, ACachedModelIsLoadingThenReady) {
    FakeHub down(snapshot_, {"--down-until", flag("never").string()});
    ASSERT_FALSE(down.endpoint().empty()) << down.log();
    // A snapshot lies at cache/models--name/snapshots/revision, so three steps up from it is the
    // cache itself, which already holds the model.
    const auto shared_cache = snapshot_.parent_path().parent_path().parent_path();
    FallbackServer server(down.endpoint(), shared_cache);
    ASSERT_FALSE(server.url.empty()) << describe(server.process);
    ASSERT_TRUE(server.process.wait_for_line(kListeningPrefix, 300s * SOTTO_TEST_SLOWDOWN))
        << describe(server.process);
    const auto p = kStatusPrefix;
    // The complete output is compared, so a single downloading or failed line would break the
    // test, as would a progress value on the loading line.
    EXPECT_EQ(split_lines(server.process.out()),
              (std::vector<std::string>{p + R"({"state":"loading","model":"openai/whisper-tiny"})",
                                        p + R"({"state":"ready","model":"openai/whisper-tiny"})",
                                        kListeningPrefix + server.url}));
    expect_clean_stop(server.process);
}

// A pre-fetch exits 0 once the model is present and 1 when it cannot be had, without
// ever listening; a server without the fallback still ends on a model that cannot be
// had, its last status line saying why (and no retry).
TEST_F(FallbackTest, DownloadOnlyMakesTheModelPresentOrFails) {
    FakeHub up(snapshot_);
    FakeHub down(snapshot_, {"--down-until", flag("never").string()});
    ASSERT_FALSE(up.endpoint().empty()) << up.log();
    ASSERT_FALSE(down.endpoint().empty()) << down.log();
    const auto tiny = [](std::vector<std::string> args) {
        auto all = whisper_tiny_args();
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    const auto empty_cache = [&](const std::string& name) { return (dir_.path() / name).string(); };
    // The order of the cases matters: the second finds the model cached only because the first has
    // downloaded it into the same folder. The others that name a cache use one of their own, from
    // "a" to "e".
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string endpoint;
        std::string cache;
        bool offline;
        int exit_code;
        std::string logged;
        std::vector<std::string> states;  // of the status lines, in order, repeats merged
    } cases[] = {
        {"from the hub into an empty cache", tiny({"--download-only", "--status-lines"}), up.endpoint(), cache().string(),
         false, 0, "the speech model openai/whisper-tiny is present in " + cache().string(), {"downloading"}},
        {"the hub down, already cached", tiny({"--download-only"}), down.endpoint(), cache().string(), false, 0,
         "using the cached copy of openai/whisper-tiny", {}},
        {"the hub down, nothing cached", tiny({"--download-only", "--status-lines"}), down.endpoint(), empty_cache("a"),
         false, 1, "ERROR sotto::server] Failed to download the speech model openai/whisper-tiny into the cache " +
                       empty_cache("a"),
         {"downloading", "failed"}},
        {"offline, nothing cached", tiny({"--download-only"}), up.endpoint(), empty_cache("b"), true, 1,
         "(offline: the cache only)", {}},
        {"pocketsphinx's own folder", {"--download-only", "--engine", "pocketsphinx"}, down.endpoint(),
         empty_cache("c"), false, 0, "is present in /usr/share/pocketsphinx", {}},
        {"a folder that is not there", {"--download-only", "--engine", "pocketsphinx", "--model-dir", "/no/such"},
         down.endpoint(), empty_cache("d"), false, 1, "The speech model folder /no/such does not exist", {}},
        {"serving without the fallback", tiny({"--status-lines"}), down.endpoint(), empty_cache("e"), false, 1,
         "ERROR sotto::server] Failed to download the speech model", {"downloading", "failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{build_path("sotto-server"), "--port", "0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcessOptions env{.env = {{"HF_ENDPOINT", c.endpoint}, {"HF_HUB_CACHE", c.cache}}};
        if (c.offline) {
            // Both branches settle the variable, so the caller's environment cannot decide whether
            // a case is offline.
            env.env.emplace("HF_HUB_OFFLINE", "1");
        } else {
            env.unset.push_back("HF_HUB_OFFLINE");
        }
        // Waits for the process to end by itself, which is also what the last case expects of a
        // server whose model cannot be had.
        const auto r = run_process(argv, 300s * SOTTO_TEST_SLOWDOWN, env);
        EXPECT_FALSE(r.timed_out) << describe(r);
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        expect_no_sanitizer_report(r.err);
        EXPECT_NE(r.err.find(c.logged), std::string::npos) << describe(r);
        const bool serves = std::find(c.args.begin(), c.args.end(), "--download-only") == c.args.end();
        // The comparison works both ways: a pre-fetch must not open its port, while the serving
        // case must have done so before its model failed.
        EXPECT_EQ(r.err.find("listening on") != std::string::npos, serves) << describe(r);
        // This line announces a ready model to serve with, and none of the cases gets that far,
        // not even the serving one.
        EXPECT_EQ(r.out.find(kListeningPrefix), std::string::npos) << describe(r);
        std::vector<std::string> states;
        for (const auto& l : status_lines(r.out)) {
            if (states.empty() || states.back() != l.value("state", "")) states.push_back(l.value("state", ""));
            if (is_state(l, "failed")) {
                // Without the fallback the process exits after the failure, so a promised retry
                // time would mislead whoever reads the status lines.
                EXPECT_FALSE(l.contains("retry_seconds")) << "no retry follows: " << l.dump();
                EXPECT_NE(r.err.find("ERROR sotto::server] " + l.value("error", "") + "\n"), std::string::npos);
            }
        }
        EXPECT_EQ(states, c.states) << r.out;
        // Nothing but status lines may reach standard output. For the cases without --status-lines
        // both sides are 0, so there it has to be empty.
        EXPECT_EQ(split_lines(r.out).size(), status_lines(r.out).size()) << r.out;
    }
    EXPECT_TRUE(fs::is_regular_file(cache() / "models--openai--whisper-tiny" / "snapshots" / snapshot_.filename() /
                                    "model.safetensors"));
    // Equal sizes show that the file was fetched to its end and not left as a partial download
    // under its final name.
    EXPECT_EQ(fs::file_size(cache() / "models--openai--whisper-tiny" / "snapshots" / snapshot_.filename() /
                            "model.safetensors"),
              fs::file_size(snapshot_ / "model.safetensors"));
}

}  // namespace
}  // namespace sotto::test

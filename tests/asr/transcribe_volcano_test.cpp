// sotto-transcribe --backend volcano against the local fake service: the whole
// path of a dictation's recognition task, seen from the command line.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.hpp"
#include "tools/wav.hpp"
#include "volcano_fake.hpp"

using namespace std::chrono_literals;
using sotto::test::ChildProcess;
using sotto::test::VolcanoFake;
using json = nlohmann::json;

namespace {

// A 16 kHz mono 16-bit WAV file of `samples` samples.
void write_wav(const std::filesystem::path& path, std::size_t samples) {
    // Two bytes for each 16-bit sample, so 1600 samples make 3200 bytes of PCM.
    std::vector<std::uint8_t> pcm(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        // A sawtooth that repeats every 64 samples: i = 0 gives -8192, i = 63 gives 63 * 256 -
        // 8192 = 7936, and i = 64 starts again at -8192. The range fits int16_t, so the cast loses
        // nothing.
        const auto v = static_cast<std::int16_t>((i % 64) * 256 - 8192);
        // WAV samples are little-endian, so the low byte goes first: -8192 (0xE000) is stored as
        // 00 E0.
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // child process opens it.
    std::ofstream(path, std::ios::binary) << sotto::tools::make_wav(pcm, 16000);
}

// What one run of the tool left behind. `exit` is -1 when the process gave no exit code within the
// wait, `events` holds one JSON value per non-empty stdout line, in order, and `err` is its
// stderr, which the tests also print on failure.
struct Outcome {
    int exit = -1;
    std::vector<json> events;
    std::string err;
    std::chrono::steady_clock::duration elapsed{};
};

class TranscribeVolcano : public ::testing::Test {
protected:
    void SetUp() override { write_wav(dir_.path() / "speech.wav", 1600); }  // 0.1 s: 5 chunks of 20 ms

    // `env` is added to the tool's environment; with SOTTO_TOKEN there or --token-file
    // in `extra`, the token is not given as an option.
    Outcome transcribe(const std::string& url, std::vector<std::string> extra = {},
                       std::map<std::string, std::string> env = {}) {
        // Complete set of options for a normal run; the fake can be told to expect these same
        // values, as the first test does.
        std::vector<std::string> argv = {std::string(SOTTO_BINARY_DIR) + "/sotto-transcribe",
                                         "--backend",
                                         "volcano",
                                         "--appid",
                                         "app-7",
                                         "--token",
                                         "tok-7",
                                         "--resource-id",
                                         "res-7",
                                         "--language",
                                         "zh-CN",
                                         "--volcano-url",
                                         url};
        if (env.count("SOTTO_TOKEN") != 0 || std::find(extra.begin(), extra.end(), "--token-file") != extra.end()) {
            // Removes the flag and its value as a pair. Both iterators are computed before erase
            // runs, so the second search still sees the untouched vector.
            argv.erase(std::find(argv.begin(), argv.end(), "--token"),
                       std::find(argv.begin(), argv.end(), "--token") + 2);
        }
        // The extra options go before the WAV path, which stays the last argument.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back((dir_.path() / "speech.wav").string());
        // emplace leaves a value the caller already put in `env` alone. Otherwise home and
        // configuration point into the temporary directory, so settings of the user running the
        // tests do not leak in.
        env.emplace("XDG_CONFIG_HOME", (dir_.path() / "config").string());
        env.emplace("HOME", dir_.path().string());
        // Taken before the process starts, so `elapsed` also includes startup and teardown. It
        // therefore suits lower bounds such as >= 700ms, not tight upper ones.
        const auto t0 = std::chrono::steady_clock::now();
        ChildProcess p(argv, {.env = {env.begin(), env.end()}});
        Outcome o;
        auto rc = p.wait_exit(60s);
        o.elapsed = std::chrono::steady_clock::now() - t0;
        o.exit = rc.value_or(-1);
        o.err = p.err();
        std::istringstream lines(p.out());
        for (std::string line; std::getline(lines, line);) {
            // With exceptions off, a line that is not JSON becomes a discarded value. It stays in
            // the list and makes the comparison with the expected events fail, instead of aborting
            // the test here.
            if (!line.empty()) o.events.push_back(json::parse(line, nullptr, false));
        }
        return o;
    }

    // Builders for the expected events. Tests compare whole objects, so a missing, extra or
    // differently typed key in the tool's output is a mismatch.
    static json transcript(const std::string& t, bool fin) {
        return json{{"type", "transcript"}, {"text", t}, {"is_final", fin}};
    }
    static json error(const std::string& m) { return json{{"type", "error"}, {"message", m}}; }
    static json finished() { return json{{"type", "finished"}}; }

    // Fresh for each test, as gtest builds a new fixture object every time; it holds the WAV file,
    // the configuration directory and any token file.
    sotto::test::TempDir dir_;
};

}  // namespace

TEST_F(TranscribeVolcano, PartialsThenFinalAndExitZero) {
    VolcanoFake fake(
        {"--language", "zh-CN", "--expect-appid", "app-7", "--expect-token", "tok-7", "--expect-resource-id", "res-7"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    auto o = transcribe(fake.url());
    EXPECT_EQ(o.exit, 0) << o.err;
    // Comparing the whole list pins order and count: both partials come before the final text, and
    // `finished` comes last, exactly once.
    EXPECT_EQ(o.events, (std::vector<json>{transcript("你好", false), transcript("你好世界", false),
                                           transcript("你好，世界。", true), finished()}))
        << o.err;
    // The fake decoded every frame on its own: headers, sizes, JSON, last packet.
    auto r = fake.reports().at(0);
    EXPECT_EQ(r["violations"], json::array()) << r.dump();
    // 1600 samples * 2 bytes: nothing was dropped, padded or sent twice.
    EXPECT_EQ(r["audio_bytes"], 3200);
    // 20 ms at 16 kHz is 320 samples or 640 bytes, and 3200 / 640 = 5.
    EXPECT_EQ(r["audio_frames"], 5);
    EXPECT_EQ(r["last_packet"], true);
    EXPECT_EQ(r["client_close_frame"], false);
}

// The access token can stay out of the process list: a file or the environment.
TEST_F(TranscribeVolcano, TokenFromAFileOrTheEnvironmentReachesTheService) {
    VolcanoFake fake({"--expect-token", "tok-7"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    const auto file = dir_.path() / "token.txt";
    // The file ends in a newline but the fake expects plain "tok-7", so the run passes only if the
    // line break does not reach the service as part of the token.
    std::ofstream(file) << "tok-7\n";
    const auto from_file = transcribe(fake.url(), {"--token-file", file.string()});
    EXPECT_EQ(from_file.exit, 0) << from_file.err;
    const auto from_env = transcribe(fake.url(), {}, {{"SOTTO_TOKEN", "tok-7"}});
    EXPECT_EQ(from_env.exit, 0) << from_env.err;
    // Each run is its own connection, so two reports are needed. reports() may return fewer on
    // timeout, hence the size check before the loop.
    const auto reports = fake.reports(2);
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) EXPECT_EQ(r["violations"], json::array()) << r.dump();
}

TEST_F(TranscribeVolcano, ServerErrorFrameBecomesErrorEvent) {
    VolcanoFake fake({"--mode", "error", "--error-code", "42", "--error-message", "音频格式错误"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    auto o = transcribe(fake.url());
    EXPECT_EQ(o.exit, 1) << o.err;
    // The server's code and message both end up in the event text, and `finished` still follows
    // the error, so a reader of stdout can rely on it as the end mark.
    EXPECT_EQ(o.events, (std::vector<json>{error("Server error (code=42): 音频格式错误"), finished()})) << o.err;
    EXPECT_THAT(o.err, ::testing::HasSubstr("ASR server error: Server error (code=42): "));
    EXPECT_EQ(fake.reports().at(0)["last_packet"], true) << "audio keeps flowing until the recording ends";
}

TEST_F(TranscribeVolcano, HttpRejectionWithBody) {
    VolcanoFake fake({"--mode", "reject", "--reject-status", "401", "--reject-body",
                      R"({"code":45000010,"message":"invalid auth token"})"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    auto o = transcribe(fake.url());
    EXPECT_EQ(o.exit, 1) << o.err;
    // A refused handshake is reported with the HTTP status and the response body unchanged, so the
    // service's own explanation reaches the user.
    EXPECT_EQ(o.events,
              (std::vector<json>{
                  error(R"(服务端拒绝连接 (HTTP 401 Unauthorized): {"code":45000010,"message":"invalid auth token"})"),
                  finished()}))
        << o.err;
    EXPECT_THAT(o.err, ::testing::HasSubstr("ASR session error: 服务端拒绝连接 (HTTP 401 Unauthorized): "));
}

TEST_F(TranscribeVolcano, SilentServerTimesOut) {
    VolcanoFake fake({"--mode", "silent"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    // A short bound through the option (the session's own test checks the default).
    auto o = transcribe(fake.url(), {"--connect-timeout", "700"});
    EXPECT_EQ(o.exit, 1) << o.err;
    EXPECT_EQ(o.events, (std::vector<json>{error("连接语音识别服务超时，请检查网络连接"), finished()})) << o.err;
    EXPECT_THAT(o.err, ::testing::HasSubstr("ASR connection timed out after 700ms"));
    // Shows that the tool really waited out the bound; an immediate failure with the same text
    // would not pass.
    EXPECT_GE(o.elapsed, 700ms);
}

TEST_F(TranscribeVolcano, NoFinalWaitsThenFinishes) {
    VolcanoFake fake({"--mode", "nofinal"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    auto o = transcribe(fake.url(), {"--reader-wait", "700"});
    // A missing final result is not an error: the partials already printed stand, no error event
    // is added and the exit code is 0.
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.events, (std::vector<json>{transcript("你好", false), transcript("你好世界", false), finished()}))
        << o.err;
    EXPECT_THAT(o.err, ::testing::HasSubstr("ASR read task timed out, aborting"));
    EXPECT_GE(o.elapsed, 700ms);
}

TEST_F(TranscribeVolcano, ServerCloseEndsQuietly) {
    VolcanoFake fake({"--mode", "close", "--partials", "你好"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    auto o = transcribe(fake.url());
    // A normal close by the server before any final text also counts as success; only stderr
    // mentions it.
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.events, (std::vector<json>{transcript("你好", false), finished()})) << o.err;
    EXPECT_THAT(o.err, ::testing::HasSubstr("WebSocket closed by server: Close(1000, \"bye\")"));
}

TEST_F(TranscribeVolcano, SecureEndpointWithCaFile) {
    // Declared before `fake` so that it is destroyed after it, and the certificate files outlive
    // the server that uses them.
    sotto::test::TempDir certs;
    ASSERT_TRUE(sotto::test::make_self_signed_cert(certs.path()));
    VolcanoFake fake({"--language", "zh-CN"}, certs.path());
    ASSERT_TRUE(fake.ready()) << fake.log();
    // The certificate is self-signed, so the same cert.pem the server presents is passed as the CA
    // file.
    auto o = transcribe(fake.url("wss"), {"--ca-file", (certs.path() / "cert.pem").string()});
    EXPECT_EQ(o.exit, 0) << o.err;
    // back() on an empty vector is undefined behaviour, so this check has to stop the test.
    ASSERT_FALSE(o.events.empty());
    // Failed runs end with `finished` too; it is the exit code 0 above that tells success from
    // failure.
    EXPECT_EQ(o.events.back(), finished());
    EXPECT_EQ(fake.reports().at(0)["violations"], json::array());
}

// build/sotto-transcribe as a user runs it: real WAV files, real scripted servers,
// a private configuration folder per run.

#include <cmath>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/pipeline.hpp"
#include "peers/process.hpp"
#include "support/certs.hpp"
#include "support/test_support.hpp"
#include "support/pulse_server.hpp"
#include "tools/wav.hpp"

namespace sotto::tools {
namespace {

using namespace std::chrono_literals;
using sotto::test::ProcessResult;
using sotto::test::SelfhostPeer;
using sotto::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before its path is handed to a program under test. An existing file is replaced.
std::string write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// A stereo 44.1 kHz 16-bit WAV (two tones), `seconds` long.
std::string stereo_wav(double seconds = 0.5) {
    const std::uint32_t rate = 44100;
    std::vector<std::int16_t> samples;
    // Each pass adds one frame, left sample then right: 0.5 s gives 22050 frames and 44100
    // samples.
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The channels differ in pitch and level, so sending just one of them would not match a
        // mix of both. Even summed, the peaks reach 14000, well inside the 16-bit range.
        samples.push_back(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * t)));
        samples.push_back(static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 660 * t)));
    }
    return make_wav(audio::i16_to_le_bytes(samples), rate, 2);
}

// A mono 48 kHz 32-bit float WAV.
std::string float_wav() {
    std::string data;
    // 4800 samples at 48 kHz make 0.1 s, or 19200 bytes of data.
    for (int i = 0; i < 4800; ++i) {
        const float v = 0.8f * static_cast<float>(std::sin(i * 0.05));
        std::uint32_t raw;
        // memcpy takes the float's bit pattern without breaking aliasing rules; the shifts then
        // emit the low byte first, whatever the host's byte order.
        std::memcpy(&raw, &v, 4);
        for (int b = 0; b < 4; ++b) data.push_back(static_cast<char>((raw >> (8 * b)) & 0xff));
    }
    std::string fmt_chunk;
    auto put16 = [](std::string& s, std::uint16_t v) {
        s.push_back(static_cast<char>(v & 0xff));
        s.push_back(static_cast<char>(v >> 8));
    };
    auto put32 = [&](std::string& s, std::uint32_t v) {
        put16(s, static_cast<std::uint16_t>(v));
        put16(s, static_cast<std::uint16_t>(v >> 16));
    };
    std::string out = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36, so here 36 + 19200 = 19236.
    put32(out, static_cast<std::uint32_t>(36 + data.size()));
    out += "WAVEfmt ";
    put32(out, 16);
    // Format tag 3 is IEEE float. Then come one channel, the rate, the byte rate (48000 * 4 =
    // 192000), 4 bytes a frame and 32 bits a sample.
    put16(out, 3);
    put16(out, 1);
    put32(out, 48000);
    put32(out, 48000 * 4);
    put16(out, 4);
    put16(out, 32);
    out += "data";
    put32(out, static_cast<std::uint32_t>(data.size()));
    return out + data;
}

// What the tool must send for a WAV file: the capture pipeline's conversion to 16 kHz mono.
std::string expected_pcm(const std::string& wav_bytes, std::uint32_t rate = 16000) {
    // The expectation is built with the project's own reader and converter, so it shows that the
    // tool agrees with them, not that the conversion itself is right. The input must be a WAV that
    // parse_wav accepts, since w is used below either way.
    auto w = parse_wav(wav_bytes);
    EXPECT_TRUE(w.ok());
    // Resampling is asked for only when the rates differ and mixing only above one channel: stereo
    // 44.1 kHz needs both, mono 48 kHz just the first.
    const auto mono = audio::process_samples_i16(w->samples, w->channels, w->sample_rate, rate, w->sample_rate != rate,
                                                 w->channels > 1);
    const auto bytes = audio::i16_to_le_bytes(mono);
    return std::string(bytes.begin(), bytes.end());
}

// Every test gets a new fixture and so new folders, but all runs within one test share home_. A
// configuration file left by one run or written by the test is therefore still there for the next
// run.
class Transcribe : public ::testing::Test {
protected:
    // Runs the tool with a private configuration folder.
    ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      std::chrono::milliseconds timeout = 60s) {
        args.insert(args.begin(), SOTTO_TRANSCRIBE);
        // emplace leaves an existing key alone, so a test can pass its own value. Both variables
        // are set so that a lookup through either one lands in the private folder and not in the
        // developer's own settings.
        env.emplace("XDG_CONFIG_HOME", home_.path().string());
        env.emplace("HOME", home_.path().string());
        auto r = sotto::test::run_process(args, timeout, {.env = env});
        // Sanitizer builds of the tool report into its standard error.
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Sanitizer"))) << r.err;
        last_stderr_ = r.err;
        return r;
    }
    // Turns standard output into one JSON value per line. Parsing without exceptions makes a bad
    // line a test failure that shows its text, and the lines after it are still read.
    std::vector<nlohmann::json> events(const ProcessResult& r) {
        std::vector<nlohmann::json> out;
        for (const auto& line : sotto::test::split_lines(r.out)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
            out.push_back(j);
        }
        return out;
    }
    // Follows from XDG_CONFIG_HOME being home_. The sotto folder is not there at the start, so a
    // test that writes this file first has to create its parent.
    std::filesystem::path config_file() const { return home_.path() / "sotto" / "config.toml"; }
    // Calls with the default name overwrite the same in.wav; a test that needs two inputs at once
    // must name one of them.
    std::string wav_file(const std::string& bytes, const std::string& name = "in.wav") {
        return write_file(files_.path() / name, bytes);
    }

    TempDir home_;
    TempDir files_;
    std::string last_stderr_;
};

// JSON objects compare equal whatever their key order, so this checks content only; the exact text
// of a line needs a string comparison.
nlohmann::json transcript(const std::string& text, bool is_final) {
    return {{"type", "transcript"}, {"text", text}, {"is_final", is_final}};
}
// Closes the output of successful and failed sessions alike, so the exit code and the event before
// it tell them apart.
const nlohmann::json kFinished = {{"type", "finished"}};

TEST_F(Transcribe, PrintsPartialsAndFinalInOrderAndSendsTheConvertedAudio) {
    SelfhostPeer peer("normal");
    ASSERT_TRUE(peer.running()) << peer.start_error();
    const auto bytes = stereo_wav();
    const auto saved = files_.path() / "sent.wav";
    // The private folder is still empty, so this run shows the built-in defaults.
    const auto r = run({"--url", peer.url(), "--save-wav", saved.string(), wav_file(bytes)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(events(r),
                ElementsAre(transcript("ni", false), transcript("你", false), transcript("你好", true), kFinished));
    // The exact bytes of each event line.
    EXPECT_THAT(sotto::test::split_lines(r.out)[2], R"({"type":"transcript","text":"你好","is_final":true})");
    const auto pcm = expected_pcm(bytes);
    EXPECT_EQ(pcm.size(), 16000u);  // 0.5 s at 16 kHz, 2 bytes a sample
    EXPECT_EQ(peer.audio(), pcm);
    // 20 ms chunks by default: 640 bytes each.
    const auto sizes = peer.audio_sizes();
    // 16000 bytes divide into 25 chunks of 640 with nothing left over. The assertion also keeps
    // front() off an empty list.
    ASSERT_EQ(sizes.size(), 25u);
    EXPECT_EQ(sizes.front(), 640u);
    // Compared as text, so key order counts. With no token given, the start frame has no token key
    // at all.
    EXPECT_EQ(peer.texts_received().front(), R"({"type":"start","lang":"zh-CN"})");
    // --save-wav holds exactly what was sent.
    const auto saved_wav = parse_wav(sotto::test::read_text(saved));
    ASSERT_TRUE(saved_wav.ok());
    EXPECT_EQ(saved_wav->sample_rate, 16000u);
    EXPECT_EQ(saved_wav->channels, 1);
    const auto saved_bytes = audio::i16_to_le_bytes(saved_wav->samples);
    EXPECT_EQ(std::string(saved_bytes.begin(), saved_bytes.end()), pcm);
    // Logs on standard error in the log line format; the first run wrote the template.
    EXPECT_THAT(r.err, HasSubstr("INFO  sotto::asr_selfhost] server ready\n"));
    EXPECT_TRUE(std::filesystem::exists(config_file()));
}

TEST_F(Transcribe, FloatFilesChunkSizeAndRealtimePacing) {
    SelfhostPeer peer("normal");
    ASSERT_TRUE(peer.running()) << peer.start_error();
    const auto bytes = float_wav();  // 0.1 s at 48 kHz
    // 25 ms at 16 kHz is 400 samples or 800 bytes, so the 3200 bytes of this 0.1 s file fill
    // exactly four chunks.
    const auto r = run({"--url", peer.url(), "--chunk-ms", "25", "--realtime", wav_file(bytes)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(peer.audio(), expected_pcm(bytes));
    EXPECT_THAT(peer.audio_sizes(), ElementsAre(800u, 800u, 800u, 800u));
    // Four chunks have three gaps between them, 3 * 25 = 75 ms. Only a lower bound is checked, so
    // a slow machine cannot fail it.
    EXPECT_GE(r.elapsed, 75ms);  // four chunks paced 25 ms apart
}

TEST_F(Transcribe, ValuesNotGivenComeFromTheConfigurationFile) {
    SelfhostPeer peer("normal");
    ASSERT_TRUE(peer.running()) << peer.start_error();
    // An ofstream does not create missing folders, and the file must be in place before the tool
    // starts.
    std::filesystem::create_directories(config_file().parent_path());
    write_file(config_file(), fmt::format("[api]\nlanguage = \"en-US\"\nselfhost_url = \"{}\"\n"
                                          "selfhost_token = \"fromconfig\"\n[audio]\nsample_rate = 8000\n",
                                          peer.url()));
    const auto bytes = stereo_wav(0.1);
    const auto r = run({wav_file(bytes)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(peer.texts_received().front(), R"({"type":"start","lang":"en-US","token":"fromconfig"})");
    // The configured rate sets the conversion target: 0.1 s becomes 800 samples at 8 kHz rather
    // than 1600.
    EXPECT_EQ(peer.audio(), expected_pcm(bytes, 8000));
    // Options win over the file.
    SelfhostPeer other("normal");
    // The configuration file is still there, so each of these three options has a competing value
    // to beat. A separate peer makes front() the start frame of this run.
    const auto r2 = run({"--url", other.url(), "--language", "ja-JP", "--token", "cli", wav_file(bytes)});
    EXPECT_EQ(r2.exit_code, 0) << r2.err;
    EXPECT_EQ(other.texts_received().front(), R"({"type":"start","lang":"ja-JP","token":"cli"})");
}

// A token given with --token shows in the process list; a file or the environment
// keeps it private. --token wins over --token-file, which wins over SOTTO_TOKEN.
TEST_F(Transcribe, TokenFromAFileOrTheEnvironment) {
    SelfhostPeer peer("normal");
    ASSERT_TRUE(peer.running()) << peer.start_error();
    const auto wav = wav_file(stereo_wav(0.1));
    // The spaces, the carriage return and the second line must all be dropped, leaving "from
    // file".
    const auto file = write_file(files_.path() / "token.txt", "  from file \r\nsecond line\n");
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* token;
    };
    const Case cases[] = {
        {{"--token-file", file}, {}, "from file"},
        {{}, {{"SOTTO_TOKEN", "from env"}}, "from env"},
        {{"--token-file", file}, {{"SOTTO_TOKEN", "from env"}}, "from file"},
        {{"--token", "from option"}, {{"SOTTO_TOKEN", "from env"}}, "from option"},
    };
    // One peer serves all four runs and its list of texts keeps growing, so the expected frames
    // are gathered across the loop and compared once, two per run.
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"--url", peer.url(), wav});
        const auto r = run(args, c.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Doubled braces are literal braces to fmt; only the inner {} takes the token.
        expected.push_back(fmt::format(R"({{"type":"start","lang":"zh-CN","token":"{}"}})", c.token));
        expected.push_back(R"({"type":"end"})");
    }
    EXPECT_EQ(peer.texts_received(), expected);
}

TEST_F(Transcribe, TokenIsNeverLogged) {
    const std::string token = "TopSecretToken4242abcdefABCDEF12";
    {
        SelfhostPeer peer("dup_ready");
        // Debug level makes the log as talkative as this test needs, and the duplicate ready frame
        // provokes a debug line. Finding that line below proves debug output was on, without which
        // a missing token would mean little.
        const auto r =
            run({"--url", peer.url(), "--token", token, wav_file(stereo_wav(0.1))}, {{"SPDLOG_LEVEL", "debug"}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The token did reach the server, so the tool really had it in hand while logging.
        EXPECT_EQ(peer.texts_received().front(), R"({"type":"start","lang":"zh-CN","token":")" + token + R"("})");
        EXPECT_THAT(r.err, HasSubstr("DEBUG sotto::asr_selfhost] ignoring duplicate ready frame"));
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr(token)));
    }
    {
        // A refused session takes the error path, which also prints to standard output, so both
        // streams are searched.
        SelfhostPeer peer("reject");
        const auto r =
            run({"--url", peer.url(), "--token", token, wav_file(stereo_wav(0.1))}, {{"SPDLOG_LEVEL", "debug"}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_THAT(r.err, ::testing::Not(HasSubstr(token)));
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr(token)));
    }
}

TEST_F(Transcribe, ClosedPortPrintsTheErrorAfterTwoAttempts) {
    const sotto::test::ClosedPort closed;
    const auto url = fmt::format("ws://127.0.0.1:{}/", closed.port());
    const auto r = run({"--url", url, wav_file(stereo_wav(0.1))});
    EXPECT_EQ(r.exit_code, 1);
    const std::string error = fmt::format("Failed to connect selfhost server at {}: Connection refused", url);
    // Two failed attempts still give a single error event; the separate attempts appear only in
    // the log.
    EXPECT_THAT(events(r), ElementsAre(nlohmann::json{{"type", "error"}, {"message", error}}, kFinished));
    EXPECT_THAT(r.err, HasSubstr("connect attempt 1/2 failed: " + error));
    EXPECT_THAT(r.err, HasSubstr("connect attempt 2/2 failed: " + error));
    EXPECT_THAT(r.err, HasSubstr("ERROR sotto] ASR session error: " + error));
    // Stored in the test report, so a slowdown can be seen there without a tight limit that would
    // fail on a busy machine.
    RecordProperty("elapsed_ms", static_cast<int>(r.elapsed.count()));
    EXPECT_LT(r.elapsed, 10s);  // generous guard; the measured time is ~0.4 s
}

TEST_F(Transcribe, ServerThatNeverAnswersEndsTheRun) {
    SelfhostPeer peer("silent");
    ASSERT_TRUE(peer.running()) << peer.start_error();
    // A short bound through the option (the session's own test checks the default).
    const auto r = run({"--url", peer.url(), "--ready-timeout", "400", wav_file(stereo_wav(0.1))});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(events(r),
                ElementsAre(nlohmann::json{{"type", "error"}, {"message", "no reply to the start frame within 400ms"}},
                            kFinished));
    // Both attempts waited for the ready message.
    EXPECT_THAT(r.err, HasSubstr("connect attempt 2/2 failed: no reply to the start frame within 400ms"));
    // The silent server accepts connections, so the peer's own count confirms the retry
    // independently of the log.
    EXPECT_EQ(peer.connections(), 2);
    RecordProperty("elapsed_ms", static_cast<int>(r.elapsed.count()));
    EXPECT_LT(r.elapsed, 30s);  // generous guard; the measured time is ~1.2 s
}

TEST_F(Transcribe, ServerErrorDuringStreamingFailsTheRun) {
    SelfhostPeer peer("error_mid");
    const auto r = run({"--url", peer.url(), wav_file(stereo_wav(0.2))});
    EXPECT_EQ(r.exit_code, 1);
    // The server's error arrives without the connection prefix seen in connect failures, and no
    // transcript precedes it.
    EXPECT_THAT(events(r),
                ElementsAre(nlohmann::json{{"type", "error"}, {"message", "recognizer crashed"}}, kFinished));
}

TEST_F(Transcribe, WssWithAnExtraTrustedRoot) {
    TempDir certs;
    // A self-signed certificate is its own issuer, so giving cert.pem as the extra root is enough
    // for verification to succeed.
    ASSERT_TRUE(sotto::test::make_self_signed_cert(certs.path()));
    SelfhostPeer peer("normal",
                      {"--cert", (certs.path() / "cert.pem").string(), "--key", (certs.path() / "cert.key").string()});
    ASSERT_TRUE(peer.running()) << peer.start_error();
    const auto wav = wav_file(stereo_wav(0.1));
    const auto pinned = run({"--url", peer.url("wss"), "--ca-file", (certs.path() / "cert.pem").string(), wav});
    EXPECT_EQ(pinned.exit_code, 0) << pinned.err;
    EXPECT_EQ(events(pinned).back(), kFinished);
    // The same server without the extra root must be refused, which shows that the first run
    // passed because of --ca-file and not because checking was off. Only the start of the message
    // is fixed; the detail after it is left open.
    const auto unpinned = run({"--url", peer.url("wss"), wav});
    EXPECT_EQ(unpinned.exit_code, 1);
    ASSERT_FALSE(events(unpinned).empty());
    EXPECT_THAT(
        events(unpinned).front()["message"].get<std::string>(),
        StartsWith(fmt::format("Failed to connect selfhost server at {}: certificate verify failed", peer.url("wss"))));
}

TEST_F(Transcribe, BadUsageAndUnreadableInputExitWithTwo) {
    // A good WAV file, so that cases using it fail for the reason under test and not for their
    // input.
    const auto wav = wav_file(stereo_wav(0.1));
    const auto not_wav = write_file(files_.path() / "notes.txt", "hello");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each message names the option or path at fault. In the blank.txt case the first line holds
    // only a space, and the token on the second line must not be picked up instead.
    const Case cases[] = {
        {{}, "no input: give FILE.wav or --mic SECONDS"},
        {{wav, "--mic", "2"}, "give either FILE.wav or --mic SECONDS, not both"},
        {{"--frobnicate", wav}, "unknown option --frobnicate"},
        {{"--chunk-ms", "0", wav}, "--chunk-ms: expected a whole number from 1 to 10000, got 0"},
        {{"--reader-wait", "0", wav}, "--reader-wait: expected milliseconds from 1 to 3600000, got 0"},
        {{"--connect-timeout", "5s", wav}, "--connect-timeout: expected milliseconds from 1 to 3600000, got 5s"},
        {{"--backend", "volcano", "--ready-timeout", "100", wav}, "--ready-timeout is for the selfhost backend"},
        {{"--backend", "cloud", wav}, "--backend: expected selfhost or volcano, got cloud"},
        {{"--url"}, "--url needs a value"},
        {{"--mic", "soon"}, "--mic: not a number of seconds between 0 and 3600: soon"},
        {{(files_.path() / "missing.wav").string()}, "cannot read " + (files_.path() / "missing.wav").string()},
        {{not_wav}, "cannot read " + not_wav + ": not a RIFF/WAVE file"},
        {{"--ca-file", (files_.path() / "none.pem").string(), wav},
         "cannot read " + (files_.path() / "none.pem").string()},
        {{"--token", "t", "--token-file", not_wav, wav}, "give either --token or --token-file, not both"},
        {{"--token-file", (files_.path() / "none.txt").string(), wav},
         "cannot read " + (files_.path() / "none.txt").string()},
        {{"--token-file", write_file(files_.path() / "blank.txt", " \n token on line two\n"), wav},
         (files_.path() / "blank.txt").string() + " holds no token on its first line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = run(c.args);
        // Exit code 2 means the run was refused before any session, unlike 1 for a failed session.
        // Standard output stays empty, without even the finished event.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(r.err, HasSubstr("sotto-transcribe: " + c.message));
    }
    // A header declaring 1 Hz: converting a megabyte of it to 16 kHz would need gigabytes.
    const auto one_hertz = wav_file(make_wav(std::vector<std::uint8_t>(1 << 20), 1), "one-hertz.wav");
    const auto refused = run({one_hertz});
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, HasSubstr("sotto-transcribe: cannot read " + one_hertz +
                                       ": unsupported sample rate 1 Hz: expected 8000 to 384000 Hz"));
    // So would a configured rate far beyond any sound card's.
    std::filesystem::create_directories(config_file().parent_path());
    // This replaces any file left by earlier runs. The value still fits in 32 unsigned bits, so it
    // is the range check that must catch it.
    std::ofstream(config_file()) << "[audio]\nsample_rate = 4000000000\n";
    const auto configured = run({wav});
    EXPECT_EQ(configured.exit_code, 2) << configured.err;
    EXPECT_THAT(configured.err,
                HasSubstr("sotto-transcribe: [audio] sample_rate = 4000000000 is not a rate from 8000 to 384000 Hz"));
    // The help run below then starts without the rejected setting.
    std::filesystem::remove(config_file());

    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, StartsWith("usage: sotto-transcribe [options] FILE.wav\n"));
    EXPECT_THAT(help.out, HasSubstr("--token-file FILE"));
    EXPECT_THAT(help.out, HasSubstr("SOTTO_TOKEN"));
}

TEST_F(Transcribe, MicrophoneRecordsForTheGivenTime) {
    sotto::test::PulseServer pulse;
    // A machine where the sound server cannot start skips the test instead of failing it.
    if (!pulse.failure().empty()) GTEST_SKIP() << pulse.failure();
    ASSERT_TRUE(pulse.add_microphone("micfeed", "Sotto_test_microphone", 16000, 1, "s16le")) << pulse.log();
    const auto speech = pulse.make_speech("hello world");
    ASSERT_TRUE(speech);
    SelfhostPeer peer("normal");
    ASSERT_TRUE(peer.running()) << peer.start_error();
    // run() returns only when the tool has exited, so playback has to be started before it.
    ASSERT_TRUE(pulse.play(*speech, "micfeed"));
    const auto saved = files_.path() / "mic.wav";
    const auto r =
        run({"--url", peer.url(), "--mic", "2", "--save-wav", saved.string()}, {{"PULSE_SERVER", pulse.address()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(events(r).empty());
    EXPECT_EQ(events(r).back(), kFinished);
    // Just the last two events are fixed; how many partial transcripts come before them is left
    // open.
    EXPECT_EQ(events(r)[events(r).size() - 2], transcript("你好", true));
    const auto saved_wav = parse_wav(sotto::test::read_text(saved));
    ASSERT_TRUE(saved_wav.ok());
    const auto saved_bytes = audio::i16_to_le_bytes(saved_wav->samples);
    // How much arrives depends on when the server starts delivering (slow under
    // sanitizers); that some did, and exactly what was sent, is the point.
    EXPECT_GT(saved_bytes.size(), 0u);
    EXPECT_EQ(saved_bytes.size() % 2, 0u);
    EXPECT_EQ(peer.audio(), std::string(saved_bytes.begin(), saved_bytes.end()));
}

}  // namespace
}  // namespace sotto::tools

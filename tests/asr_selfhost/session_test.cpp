// The self-hosted session against scripted peers (tests/peers/selfhost_peer.py):
// real WebSocket servers, real TCP and TLS, the real runtime and channels.

#include "asr_selfhost/session.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr_selfhost/protocol.hpp"
#include "common/log.hpp"
#include "session/runtime.hpp"
#include "peers/process.hpp"
#include "support/certs.hpp"
#include "support/test_support.hpp"

namespace sotto::asr_selfhost {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sotto::test::LogCapture;
using sotto::test::PeerProcess;
using sotto::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

struct Outcome {
    std::optional<Status> status;         // nullopt: the session did not end within the bound
    std::vector<AsrSessionEvent> events;  // in order, up to and including Finished
    std::chrono::milliseconds elapsed{0};
};

asio::awaitable<void> drive(std::string url, std::string language, std::string token, AudioReceiver audio,
                            EventSender events, SessionOptions options, std::shared_ptr<std::promise<Status>> done) {
    auto session = run_session(std::move(url), std::move(language), std::move(token), std::move(audio),
                               std::move(events), std::move(options));
    auto st = co_await std::move(session);
    done->set_value(std::move(st));
}

// Runs one session on a two-worker runtime, fed from a plain thread like the audio
// forwarder, and collects its events like the main loop (until Finished).
Outcome run(const std::string& url, std::vector<AudioChunk> audio, SessionOptions options = {},
            const std::string& token = "", const std::string& language = "zh-CN",
            std::chrono::milliseconds bound = 30s) {
    Outcome out;
    Runtime rt;
    auto [audio_tx, audio_rx] = make_session_audio_channel(rt.executor());
    auto [event_tx, event_rx] = make_event_channel(rt.executor());
    auto done = std::make_shared<std::promise<Status>>();
    auto status = done->get_future();
    const auto start = Clock::now();
    {
        auto rx = std::make_shared<AudioReceiver>(std::move(audio_rx));
        auto tx = std::make_shared<EventSender>(std::move(event_tx));
        rt.spawn("selfhost-test",
                 [=]() mutable { return drive(url, language, token, std::move(*rx), std::move(*tx), options, done); });
    }
    std::thread feeder([tx = std::move(audio_tx), audio = std::move(audio)]() mutable {
        for (auto& chunk : audio) {
            if (!tx.send_blocking(std::move(chunk))) break;
        }
    });
    const auto deadline = start + bound;
    bool finished = false;
    while (!finished && Clock::now() < deadline) {
        AsrSessionEvent ev;
        const auto st = event_rx.try_recv(ev);
        if (st == EventReceiver::Status::Received) {
            finished = std::holds_alternative<AsrSessionEvent::Finished>(ev.value);
            out.events.push_back(std::move(ev));
        } else if (st == EventReceiver::Status::Closed) {
            break;
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    if (status.wait_until(deadline) == std::future_status::ready) out.status = status.get();
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The runtime goes first: a session that never ended still holds the audio
    // receiver, and the feeder would wait for room in its channel for ever.
    rt.shutdown();
    feeder.join();
    return out;
}

// How the session ended, for failure messages.
std::string describe(const Outcome& out) {
    if (!out.status) return "the session did not end within the bound";
    return out.status->ok() ? "ok" : out.status->error().full();
}

bool succeeded(const Outcome& out) { return out.status && out.status->ok(); }

AsrSessionEvent transcript(std::string text, bool is_final) {
    return AsrSessionEvent::transcript(std::move(text), is_final);
}
AsrSessionEvent finished() { return AsrSessionEvent::finished(); }

std::vector<AudioChunk> some_audio(int chunks = 5, std::size_t bytes = 640) {
    std::vector<AudioChunk> out;
    for (int i = 0; i < chunks; ++i) {
        AudioChunk c(bytes);
        for (std::size_t j = 0; j < bytes; ++j) c[j] = static_cast<std::uint8_t>((i * 31 + j) & 0xff);
        out.push_back(std::move(c));
    }
    return out;
}

std::string concat(const std::vector<AudioChunk>& chunks) {
    std::string s;
    for (const auto& c : chunks) s.append(c.begin(), c.end());
    return s;
}

// A scripted peer that must have started.
struct Peer : sotto::test::SelfhostPeer {
    explicit Peer(const std::string& behaviour, const std::vector<std::string>& extra = {})
        : SelfhostPeer(behaviour, extra) {
        EXPECT_TRUE(running()) << start_error();
    }
};

// Debug lines are part of what these tests check.
struct DebugLevel {
    DebugLevel() { get_logger("sotto::asr_selfhost")->set_level(spdlog::level::debug); }
    ~DebugLevel() { get_logger("sotto::asr_selfhost")->set_level(spdlog::level::info); }
};

TEST(SelfhostSession, StreamsAudioAndReportsPartialsThenTheFinal) {
    LogCapture log;
    Peer peer("normal");
    const auto audio = some_audio();
    const auto out = run(peer.url(), audio);
    ASSERT_TRUE(out.status && out.status->ok());
    // The empty partial is dropped; the keep-alive ping is ignored.
    EXPECT_EQ(out.events,
              (std::vector{transcript("ni", false), transcript("你", false), transcript("你好", true), finished()}));
    EXPECT_EQ(peer.audio(), concat(audio));
    EXPECT_EQ(peer.texts_received(),
              (std::vector<std::string>{R"({"type":"start","lang":"zh-CN"})", R"({"type":"end"})"}));
    // The session ends with a close frame without a status code (1005 on the server side).
    EXPECT_TRUE(sotto::test::wait_until([&] { return peer.close_code().has_value(); }, 5s));
    EXPECT_EQ(peer.close_code(), 1005);
    EXPECT_TRUE(log.contains(fmt::format("connecting to {}", peer.url())));
    EXPECT_TRUE(log.contains("INFO  sotto::asr_selfhost] server ready"));
    EXPECT_TRUE(log.contains("session completed"));
    EXPECT_FALSE(log.contains("connected on retry"));
    EXPECT_FALSE(log.contains("WARN"));
}

TEST(SelfhostSession, TokenGoesLastInTheStartMessageAndNeverIntoTheLog) {
    LogCapture log;
    DebugLevel debug;
    const std::string token = "Zq8sTokenNeverLogged0123456789ab";
    Peer peer("normal");
    const auto out = run(peer.url(), some_audio(2), {}, token, "en-US");
    ASSERT_TRUE(out.status && out.status->ok());
    ASSERT_FALSE(peer.texts_received().empty());
    EXPECT_EQ(peer.texts_received().front(), fmt::format(R"({{"type":"start","lang":"en-US","token":"{}"}})", token));
    EXPECT_FALSE(log.text().empty());
    EXPECT_FALSE(log.contains(token));
    EXPECT_FALSE(log.contains("Zq8s"));

    // Also not when every attempt fails.
    LogCapture log2;
    Peer rejecting("reject");
    const auto failed = run(rejecting.url(), {}, {}, token);
    ASSERT_TRUE(failed.status && !failed.status->ok());
    EXPECT_FALSE(log2.contains(token));
    EXPECT_THAT(failed.status->error().full(), ::testing::Not(HasSubstr(token)));
}

TEST(SelfhostSession, ResultVariants) {
    struct Case {
        const char* behaviour;
        std::vector<AsrSessionEvent> events;
    };
    const Case cases[] = {
        // An empty final result still produces a final transcript.
        {"empty_final", {transcript("", true), finished()}},
        // A server error during streaming: the message unchanged, then the session finishes.
        {"error_mid", {AsrSessionEvent::error("recognizer crashed"), finished()}},
        // A repeated ready is ignored.
        {"dup_ready", {transcript("你好", true), finished()}},
        // Unparseable messages are skipped.
        {"garbage", {transcript("你好", true), finished()}},
        // The reader stops at the first final; what follows is not read.
        {"close_after_final", {transcript("ok", true), finished()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Peer peer(c.behaviour);
        const auto audio = some_audio(3);
        const auto out = run(peer.url(), audio);
        ASSERT_TRUE(succeeded(out)) << describe(out);
        EXPECT_EQ(out.events, c.events);
        // Finished does not wait for the close handshake: the server may still be reading.
        EXPECT_TRUE(sotto::test::wait_until([&] { return peer.audio() == concat(audio); }, 10s));
    }
}

TEST(SelfhostSession, DuplicateReadyAndUnparseableMessagesAreLogged) {
    LogCapture log;
    DebugLevel debug;
    {
        Peer peer("dup_ready");
        const auto out = run(peer.url(), some_audio(1));
        ASSERT_TRUE(succeeded(out)) << describe(out);
        EXPECT_TRUE(log.contains("DEBUG sotto::asr_selfhost] ignoring duplicate ready frame"));
    }
    {
        Peer peer("garbage");
        const auto out = run(peer.url(), some_audio(1));
        ASSERT_TRUE(succeeded(out)) << describe(out);
        EXPECT_TRUE(log.contains("WARN  sotto::asr_selfhost] unparseable frame: not json (parse error"));
        EXPECT_TRUE(
            log.contains(R"(WARN  sotto::asr_selfhost] unparseable frame: {"type":"partial"} (missing field `text`))"));
        EXPECT_TRUE(log.contains(
            R"(unparseable frame: {"type":"bogus","text":"x"} (unknown variant `bogus`, expected one of `ready`, `partial`, `final`, `error`))"));
    }
}

// A hostile server cannot forge log records or steer a terminal: its text reaches
// the log, errors and events with control characters escaped.
TEST(SelfhostSession, ServerTextIsEscapedWhereverItIsReported) {
    const std::string escaped = R"(x\n[1999-01-01 00:00:00.000] [ERROR sotto] forged\r\u{1b}[31m\u{85})";
    struct Case {
        const char* behaviour;
        std::string error;   // the session's error; empty: it finishes
        std::string logged;  // a record that must be there
    };
    const Case cases[] = {
        {"forge_reply", "~malformed handshake reply: " + escaped + " (parse error",
         "connect attempt 2/2 failed: malformed handshake reply: " + escaped},
        {"forge_reject", "server rejected handshake: " + escaped,
         "connect attempt 2/2 failed: server rejected handshake: " + escaped},
        {"forge_frames", "", "unparseable frame: " + escaped + " (parse error"},
    };
    SessionOptions quick;
    quick.retry_delay = 1ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        LogCapture log;
        Peer peer(c.behaviour);
        const auto out = run(peer.url(), some_audio(1), quick);
        ASSERT_TRUE(out.status.has_value());
        if (c.error.empty()) {
            EXPECT_TRUE(out.status->ok());
            EXPECT_EQ(out.events, (std::vector{AsrSessionEvent::error(escaped), finished()}));
        } else {
            ASSERT_FALSE(out.status->ok());
            if (c.error.front() == '~') {
                EXPECT_THAT(out.status->error().full(), StartsWith(c.error.substr(1)));
            } else {
                EXPECT_EQ(out.status->error().full(), c.error);
            }
        }
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        for (const auto& line : log.lines()) EXPECT_THAT(line, ::testing::Not(StartsWith("[1999-01-01")));
    }
}

TEST(SelfhostSession, NoAudioStillSendsTheEndAndWaitsForTheFinal) {
    Peer peer("normal");
    const auto out = run(peer.url(), {});
    ASSERT_TRUE(out.status && out.status->ok());
    EXPECT_EQ(out.events, (std::vector{transcript("你好", true), finished()}));
    EXPECT_EQ(peer.texts_received(),
              (std::vector<std::string>{R"({"type":"start","lang":"zh-CN"})", R"({"type":"end"})"}));
    EXPECT_EQ(peer.audio(), "");
}

TEST(SelfhostSession, PeerHangingUpWithoutCloseIsAReadError) {
    LogCapture log;
    Peer peer("drop_after_end");
    const auto out = run(peer.url(), some_audio(2));
    ASSERT_TRUE(out.status && out.status->ok());
    ASSERT_EQ(out.events.size(), 2u);
    const auto* err = std::get_if<AsrSessionEvent::Error>(&out.events[0].value);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, "read error: end of stream");
    EXPECT_TRUE(log.contains("ERROR sotto::asr_selfhost] " + err->message));
    EXPECT_EQ(out.events[1], finished());
}

// Every way an attempt can fail: two attempts, two warnings, the last error returned,
// no event sent.
TEST(SelfhostSession, FailedAttemptsAreRetriedOnceThenTheErrorIsReturned) {
    SessionOptions quick;
    quick.connect_timeout = 500ms;
    quick.ready_timeout = 500ms;
    quick.retry_delay = 10ms;  // the default pause is checked on its own below
    struct Case {
        const char* behaviour;  // nullptr: nothing listens
        std::string expected;   // full error, %URL% standing for the URL; "~" prefix: starts with
    };
    const Case cases[] = {
        {"reject", "Failed to connect selfhost server at %URL%: HTTP error: 401 Unauthorized"},
        {"reject_start", "server rejected handshake: quota exceeded"},
        {"ping_first", "unexpected frame before ready: Ping([104, 105])"},
        {"partial_first", R"(unexpected handshake frame: {"type":"partial","text":"too early"})"},
        {"garbage_first", "~malformed handshake reply: hello? (parse error"},
        {"close_first", R"(unexpected frame before ready: Close(1000, ""))"},
        {"silent", "no reply to the start frame within 500ms"},
        {"tcp_silent", "Failed to connect selfhost server at %URL%: connection timed out after 500ms"},
        {"upgrade_hang", "Failed to connect selfhost server at %URL%: connection timed out after 500ms"},
        {nullptr, "Failed to connect selfhost server at %URL%: Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour ? c.behaviour : "down");
        LogCapture log;
        std::optional<Peer> peer;
        const sotto::test::ClosedPort closed;
        std::string url = fmt::format("ws://127.0.0.1:{}/", closed.port());
        if (c.behaviour) {
            peer.emplace(c.behaviour);
            url = peer->url();
        }
        const auto out = run(url, some_audio(2), quick);
        ASSERT_TRUE(out.status.has_value());
        ASSERT_FALSE(out.status->ok());
        const std::string full = out.status->error().full();
        if (c.expected.front() == '~') {
            EXPECT_THAT(full, StartsWith(c.expected.substr(1)));
        } else {
            std::string expected = c.expected;
            if (const auto at = expected.find("%URL%"); at != std::string::npos) expected.replace(at, 5, url);
            EXPECT_EQ(full, expected);
        }
        EXPECT_TRUE(out.events.empty());
        EXPECT_TRUE(log.contains("WARN  sotto::asr_selfhost] connect attempt 1/2 failed: " + full));
        EXPECT_TRUE(log.contains("WARN  sotto::asr_selfhost] connect attempt 2/2 failed: " + full));
        if (peer && std::string(c.behaviour) != "tcp_silent") {
            EXPECT_EQ(peer->connections(), 2);
        }
    }
}

TEST(SelfhostSession, ServerDownFailsAfterTwoAttemptsAboutThreeHundredMillisecondsApart) {
    LogCapture log;
    const sotto::test::ClosedPort closed;
    const auto url = fmt::format("ws://127.0.0.1:{}/", closed.port());
    const auto out = run(url, some_audio(1));
    ASSERT_TRUE(out.status && !out.status->ok());
    // Measured, with a generous guard only.
    EXPECT_GE(out.elapsed, 300ms);
    EXPECT_LT(out.elapsed, 5s);
    const auto lines = log.lines();
    int warnings = 0;
    for (const auto& l : lines) warnings += l.find("connect attempt") != std::string::npos;
    EXPECT_EQ(warnings, 2);
}

TEST(SelfhostSession, InvalidUrlIsNotConnected) {
    struct Case {
        const char* url;
        const char* cause;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8848/", "URL scheme not supported"},
        {"ws://", "empty host"},
        {"ws://127.0.0.1:99999/", "invalid port number"},
        {"127.0.0.1:8848", "relative URL without a base"},
    };
    for (const auto& c : cases) {
        SessionOptions quick;
        quick.retry_delay = 1ms;
        const auto out = run(c.url, {}, quick);
        ASSERT_TRUE(out.status && !out.status->ok());
        EXPECT_EQ(out.status->error().full(), fmt::format("Invalid selfhost url: {}: {}", c.url, c.cause));
    }
}

TEST(SelfhostSession, SucceedsOnTheSecondAttemptAndSendsTheAudioQueuedMeanwhile) {
    LogCapture log;
    Peer peer("second_attempt");
    const auto audio = some_audio(8);
    const auto out = run(peer.url(), audio);
    ASSERT_TRUE(out.status && out.status->ok());
    EXPECT_EQ(out.events, (std::vector{transcript("你好", true), finished()}));
    EXPECT_EQ(peer.audio(), concat(audio));
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_TRUE(log.contains("connect attempt 1/2 failed: Failed to connect selfhost server at " + peer.url() +
                             ": HTTP error: 401 Unauthorized"));
    EXPECT_FALSE(log.contains("attempt 2/2"));
    EXPECT_TRUE(log.contains("INFO  sotto::asr_selfhost] connected on retry attempt 2"));
}

TEST(SelfhostSession, ReaderWaitRunsOutWithoutAFinal) {
    LogCapture log;
    Peer peer("no_final");
    SessionOptions quick;
    quick.reader_wait = 700ms;
    const auto out = run(peer.url(), some_audio(2), quick);
    ASSERT_TRUE(out.status && out.status->ok());
    EXPECT_EQ(out.events, (std::vector{finished()}));
    EXPECT_GE(out.elapsed, 700ms);
    EXPECT_TRUE(log.contains("WARN  sotto::asr_selfhost] reader task timed out, dropping"));
    EXPECT_TRUE(log.contains("session completed"));
}

TEST(SelfhostSession, ServerThatIgnoresTheCloseDoesNotHoldTheSession) {
    LogCapture log;
    Peer peer("deaf_after_end");
    SessionOptions quick;
    quick.reader_wait = 300ms;
    quick.close_timeout = 500ms;
    const auto out = run(peer.url(), some_audio(2), quick);
    ASSERT_TRUE(out.status && out.status->ok());
    // The reader ended by our own close is not a read error.
    EXPECT_EQ(out.events, (std::vector{finished()}));
    EXPECT_FALSE(log.contains("read error"));
    EXPECT_LT(out.elapsed, 10s);  // generous guard; about 0.8 s
}

// A server that stops reading (or a half-open connection) would block a send for
// ever: the bound ends the session with the send's error.
TEST(SelfhostSession, ServerThatStopsReadingEndsTheSessionWithTheSendError) {
    LogCapture log;
    Peer peer("deaf_after_ready");
    SessionOptions quick;
    quick.send_timeout = 500ms;
    // Far more than the socket buffers hold.
    const auto out = run(peer.url(), some_audio(64, 1 << 20), quick);
    ASSERT_TRUE(out.status.has_value());
    ASSERT_FALSE(out.status->ok());
    EXPECT_EQ(out.status->error().full(), "Failed to send audio data: send timed out after 500ms");
    EXPECT_TRUE(out.events.empty());
    EXPECT_TRUE(log.contains("ERROR sotto::asr_selfhost] send audio failed: send timed out after 500ms"));
    EXPECT_EQ(SessionOptions{}.send_timeout, 10s);
}

// Finished goes out once the results are in; a server slow to answer the close
// does not hold it back (the close completes, bounded, in the background).
TEST(SelfhostSession, FinishedDoesNotWaitForTheCloseReply) {
    LogCapture log;
    Peer peer("deaf_after_final");
    SessionOptions patient;
    patient.close_timeout = 120s;  // far beyond the 30 s the run waits for Finished
    const auto out = run(peer.url(), some_audio(2), patient);
    ASSERT_TRUE(out.status && out.status->ok());
    EXPECT_EQ(out.events, (std::vector{transcript("你好", true), finished()}));
    EXPECT_TRUE(log.contains("session completed"));
}

// The time-outs a session runs with when nothing else is asked for. Each one's
// behaviour is tested above and below with short values.
TEST(SelfhostSession, DefaultTimeOutsAreTheSpecifiedOnes) {
    const SessionOptions defaults;
    EXPECT_EQ(defaults.connect_timeout, 5s);
    EXPECT_EQ(defaults.ready_timeout, 5s);
    EXPECT_EQ(defaults.retry_delay, 300ms);
    EXPECT_EQ(defaults.reader_wait, 10s);
    EXPECT_EQ(defaults.close_timeout, 2s);
    EXPECT_EQ(defaults.send_timeout, 10s);
    EXPECT_EQ(defaults.extra_root_pem, "");
}

TEST(SelfhostSession, ServerThatNeverAnswersIsBoundedByTheReadyTimeOutOnEachAttempt) {
    Peer peer("silent");
    SessionOptions quick;
    quick.ready_timeout = 600ms;
    const auto out = run(peer.url(), some_audio(1), quick);
    ASSERT_TRUE(out.status && !out.status->ok());
    EXPECT_EQ(out.status->error().full(), "no reply to the start frame within 600ms");
    EXPECT_GE(out.elapsed, 2 * 600ms + 300ms);  // two attempts and the pause between them
    EXPECT_EQ(peer.connections(), 2);
}

// ---- TLS ---------------------------------------------------------------------------------

class SelfhostTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new TempDir;
        ASSERT_TRUE(sotto::test::make_self_signed_cert(certs_->path()));
        ASSERT_TRUE(sotto::test::make_self_signed_cert(certs_->path(), "other", "example.com", "DNS:example.com"));
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static std::string pem(const std::string& stem) { return sotto::test::read_text(certs_->path() / (stem + ".pem")); }
    static std::vector<std::string> tls_args(const std::string& stem) {
        return {"--cert", (certs_->path() / (stem + ".pem")).string(), "--key",
                (certs_->path() / (stem + ".key")).string()};
    }
    static TempDir* certs_;
};
TempDir* SelfhostTls::certs_ = nullptr;

TEST_F(SelfhostTls, PinnedSelfSignedCertificateWorksByNameAndByAddress) {
    Peer peer("normal", tls_args("cert"));
    SessionOptions pinned;
    pinned.extra_root_pem = pem("cert");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const auto audio = some_audio(2);
        const auto out = run(peer.url("wss", host), audio, pinned);
        ASSERT_TRUE(succeeded(out)) << describe(out);
        EXPECT_EQ(out.events.back(), finished());
        EXPECT_EQ(out.events[out.events.size() - 2], transcript("你好", true));
    }
}

// Pinning works as users expect for a certificate that is not self-signed: the
// server's own leaf, or the intermediate that issued it, without the root.
TEST_F(SelfhostTls, PinnedLeafOrIntermediateOfAPrivateAuthorityIsTrusted) {
    ASSERT_TRUE(sotto::test::make_private_authority(certs_->path()));
    struct Case {
        const char* pinned;
        const char* served;  // the certificate file the server presents
    };
    const Case cases[] = {{"leaf", "leaf"}, {"leaf", "chain"}, {"inter", "chain"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("pinned {}, served {}", c.pinned, c.served));
        Peer peer("normal", {"--cert", (certs_->path() / (std::string(c.served) + ".pem")).string(), "--key",
                             (certs_->path() / "leaf.key").string()});
        SessionOptions pinned;
        pinned.retry_delay = 1ms;
        pinned.extra_root_pem = pem(c.pinned);
        const auto out = run(peer.url("wss"), some_audio(1), pinned);
        ASSERT_TRUE(out.status.has_value());
        EXPECT_TRUE(out.status->ok()) << out.status->error().full();
        ASSERT_GE(out.events.size(), 2u);
        EXPECT_EQ(out.events[out.events.size() - 2], transcript("你好", true));
        EXPECT_EQ(out.events.back(), finished());
    }
    // A leaf the server does not present is no anchor for another one.
    Peer peer("normal", tls_args("cert"));
    SessionOptions other;
    other.retry_delay = 1ms;
    other.extra_root_pem = pem("leaf");
    const auto out = run(peer.url("wss"), {}, other);
    ASSERT_TRUE(out.status && !out.status->ok());
    EXPECT_THAT(out.status->error().full(), HasSubstr("certificate verify failed"));
}

// A server that ends TCP without a close frame reads the same over TLS as without.
TEST_F(SelfhostTls, HangUpWithoutCloseReadsTheSameOnWss) {
    Peer peer("drop_after_end", tls_args("cert"));
    SessionOptions pinned;
    pinned.extra_root_pem = pem("cert");
    const auto out = run(peer.url("wss"), some_audio(2), pinned);
    ASSERT_TRUE(out.status && out.status->ok());
    EXPECT_EQ(out.events, (std::vector{AsrSessionEvent::error("read error: end of stream"), finished()}));
}

TEST_F(SelfhostTls, CertificateNotTrustedOrForAnotherHostFails) {
    SessionOptions quick;
    quick.retry_delay = 1ms;
    {
        Peer peer("normal", tls_args("cert"));
        const auto out = run(peer.url("wss"), {}, quick);
        ASSERT_TRUE(out.status && !out.status->ok());
        EXPECT_THAT(out.status->error().full(),
                    StartsWith(fmt::format("Failed to connect selfhost server at {}: certificate verify failed",
                                           peer.url("wss"))));
        EXPECT_THAT(out.status->error().full(), HasSubstr("self-signed certificate"));
    }
    {
        // Trusted, but issued for example.com: the host name check refuses it.
        Peer peer("normal", tls_args("other"));
        quick.extra_root_pem = pem("other");
        const auto out = run(peer.url("wss"), {}, quick);
        ASSERT_TRUE(out.status && !out.status->ok());
        EXPECT_THAT(out.status->error().full(), HasSubstr("certificate verify failed"));
        EXPECT_THAT(out.status->error().full(), HasSubstr("mismatch"));
    }
    {
        // Not a certificate at all.
        quick.extra_root_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
        const auto out = run("wss://127.0.0.1:1/", {}, quick);
        ASSERT_TRUE(out.status && !out.status->ok());
        EXPECT_THAT(out.status->error().full(), StartsWith("parse extra TLS certificate: "));
    }
}

}  // namespace
}  // namespace sotto::asr_selfhost

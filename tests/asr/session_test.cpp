// The Volcano session against a local fake of the service (real WebSocket, real
// runtime and channels).

#include "asr/session.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "session/channels.hpp"
#include "session/runtime.hpp"
#include "volcano_fake.hpp"

using namespace std::chrono_literals;
using sotto::AsrSessionEvent;
using sotto::Status;
using sotto::test::VolcanoFake;
using ::testing::HasSubstr;

namespace {

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// What the recognition task does with the session's result, minus the reporting.
boost::asio::awaitable<void> drive(sotto::asr::EndpointOptions endpoint, std::string appid, std::string token,
                                   std::string resource_id, std::string language, sotto::AudioReceiver audio,
                                   sotto::EventSender events, sotto::asr::SessionOptions options,
                                   std::shared_ptr<std::promise<Status>> done) {
    // A coroutine started this way does not run until it is awaited, so the arguments are moved
    // into it here and the session begins at the co_await.
    boost::asio::awaitable<Status> run =
        sotto::asr::run_session(std::move(endpoint), std::move(appid), std::move(token), std::move(resource_id),
                                std::move(language), std::move(audio), std::move(events), options);
    Status st = co_await std::move(run);
    // Wakes result() on the test thread. The coroutine holds its own shared_ptr, so the promise
    // lives as long as the session needs it.
    done->set_value(std::move(st));
}

// One session on the real runtime, fed from the test thread.
class SessionRun {
public:
    SessionRun(sotto::asr::EndpointOptions endpoint, sotto::asr::SessionOptions options)
        : SessionRun(std::move(endpoint), "app-1", "", "volc.bigasr.sauc.duration", "zh-CN", options) {}
    SessionRun(sotto::asr::EndpointOptions endpoint, std::string appid = "app-1", std::string token = "",
               std::string resource_id = "volc.bigasr.sauc.duration", std::string language = "zh-CN",
               sotto::asr::SessionOptions options = {}) {
        // The ends are split crosswise: the session gets the audio receiver and the event sender,
        // and the test keeps the audio sender and the event receiver.
        auto [audio_tx, audio_rx] = sotto::make_session_audio_channel(rt_.executor());
        auto [event_tx, event_rx] = sotto::make_event_channel(rt_.executor());
        audio_.emplace(std::move(audio_tx));
        events_.emplace(std::move(event_rx));
        rt_.spawn("volcano-test",
                  drive(std::move(endpoint), std::move(appid), std::move(token), std::move(resource_id),
                        std::move(language), std::move(audio_rx), std::move(event_tx), options, result_promise_));
        // Taking the future after the spawn is fine: a result that is already set waits in the
        // shared state.
        result_ = result_promise_->get_future();
    }
    ~SessionRun() {
        // Ends the audio first, so a session still waiting for chunks sees the end of the
        // recording, and then shuts the runtime down while the other members still exist.
        audio_.reset();
        rt_.shutdown();
    }

    void send(std::size_t bytes, std::uint8_t fill = 0x11) {
        // A failed ASSERT returns only from send, not from the test that called it. Use try_send
        // where the session is expected to stop.
        ASSERT_TRUE(audio_->send_blocking(sotto::AudioChunk(bytes, fill)));
    }
    // False once the session has stopped taking audio.
    bool try_send(std::size_t bytes) { return audio_->send_blocking(sotto::AudioChunk(bytes, 0x22)); }
    // Dropping the only sender is the end-of-recording signal; there is no separate message for
    // it.
    void end_audio() { audio_.reset(); }

    // Events until `stop` matches one (included) or the bound passes.
    std::vector<AsrSessionEvent> events_until(const std::function<bool(const AsrSessionEvent&)>& stop,
                                              std::chrono::milliseconds bound) {
        // Polls every 2 ms, because try_recv does not wait. On a time-out or a closed channel the
        // events so far are returned, so the caller has to check that the wanted one is among
        // them. Events after a match stay in the channel for the next call.
        std::vector<AsrSessionEvent> got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            AsrSessionEvent ev;
            auto st = events_->try_recv(ev);
            if (st == sotto::EventReceiver::Status::Received) {
                got.push_back(ev);
                if (stop(ev)) break;
            } else if (st == sotto::EventReceiver::Status::Closed) {
                break;
            } else {
                std::this_thread::sleep_for(2ms);
            }
        }
        return got;
    }
    std::vector<AsrSessionEvent> events_until_finished(std::chrono::milliseconds bound = 20s) {
        return events_until(
            [](const AsrSessionEvent& e) { return std::holds_alternative<AsrSessionEvent::Finished>(e.value); }, bound);
    }

    std::optional<Status> result(std::chrono::milliseconds bound = 20s) {
        // A time-out may be followed by another call, but get() empties the future, so result()
        // must not be called again once it has returned a status.
        if (result_.wait_for(bound) != std::future_status::ready) return std::nullopt;
        return result_.get();
    }

private:
    // Declared first and so destroyed last: the channel ends below were made with its executor.
    sotto::Runtime rt_;
    std::optional<sotto::AudioSender> audio_;
    std::optional<sotto::EventReceiver> events_;
    // The initializer runs before the constructor's body, which hands this promise to the spawned
    // coroutine.
    std::shared_ptr<std::promise<Status>> result_promise_ = std::make_shared<std::promise<Status>>();
    std::future<Status> result_;
};

AsrSessionEvent transcript(std::string t, bool fin) { return AsrSessionEvent::transcript(std::move(t), fin); }
AsrSessionEvent finished() { return AsrSessionEvent::finished(); }

// pem is an extra root certificate for wss; left empty, the fake's self-signed certificate is
// refused.
sotto::asr::EndpointOptions at(const VolcanoFake& fake, const std::string& scheme = "ws", std::string pem = "") {
    return {fake.url(scheme), std::move(pem)};
}

// Raises the level of the session's log target for one test.
struct DebugLevel {
    DebugLevel() { sotto::get_logger("sotto::asr")->set_level(spdlog::level::debug); }
    // Sets the level to info, whatever it was before the test.
    ~DebugLevel() { sotto::get_logger("sotto::asr")->set_level(spdlog::level::info); }
};

}  // namespace

TEST(VolcanoSession, StreamsAudioAndReportsPartialsAndFinal) {
    sotto::test::LogCapture logs;
    VolcanoFake fake({"--language", "zh-CN", "--expect-appid", "app-1", "--expect-token", "", "--expect-resource-id",
                      "volc.bigasr.sauc.duration"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    SessionRun run(at(fake));
    // Each chunk is 3200 bytes filled with its own index; the report below must list three frames
    // of that size, so chunks are neither merged nor split.
    for (int i = 0; i < 3; ++i) run.send(3200, static_cast<std::uint8_t>(i));
    run.end_audio();

    auto events = run.events_until_finished();
    EXPECT_EQ(events, (std::vector<AsrSessionEvent>{transcript("你好", false), transcript("你好世界", false),
                                                    transcript("你好，世界。", true), finished()}));
    auto st = run.result();
    ASSERT_TRUE(st && st->ok()) << (st ? st->error().full() : "no result");

    auto reports = fake.reports();
    ASSERT_EQ(reports.size(), 1u) << fake.log();
    const auto& r = reports[0];
    // The fake collects breaches of the expected protocol instead of hanging up, so an empty list
    // is the actual check of the headers and the request.
    EXPECT_EQ(r["violations"], nlohmann::json::array()) << r.dump();
    EXPECT_EQ(r["audio_sizes"], nlohmann::json::parse("[3200,3200,3200]"));
    EXPECT_EQ(r["last_packet"], true);
    EXPECT_EQ(r["client_close_frame"], false) << "the session must drop the connection without a close frame";
    EXPECT_EQ(r["headers"]["X-Api-Access-Key"], "");  // an empty token is sent as an empty value
    const std::string connect_id = r["headers"]["X-Api-Connect-Id"];
    EXPECT_TRUE(std::regex_match(connect_id, kUuidV4)) << connect_id;

    // The log tells the story in order; the noise frames were ignored with a warning.
    EXPECT_TRUE(logs.contains("Connecting to ASR endpoint: " + fake.url())) << logs.text();
    EXPECT_TRUE(
        logs.contains("Connected (HTTP 101 Switching Protocols). logid=20261215-fake-logid, connect_id=" + connect_id))
        << logs.text();
    EXPECT_TRUE(logs.contains("Sent full client request"));
    // An undecodable frame does not end the reader: the transcripts above still arrived.
    EXPECT_TRUE(logs.contains("Failed to parse server message (3 bytes): Server message too short: 3 bytes"));
    EXPECT_TRUE(logs.contains("Audio stream ended, sending last packet"));
    // Allows up to 2 s for this line, since the events and the result reach the test thread
    // independently of the log.
    EXPECT_TRUE(logs.wait_for("ASR session completed", 2s));
    // The final transcript ends the reader, so the session does not have to use up its reader
    // wait.
    EXPECT_FALSE(logs.contains("ASR read task timed out"));
}

TEST(VolcanoSession, EveryConnectIdIsFreshAndMissingLogidReadsUnknown) {
    sotto::test::LogCapture logs;
    VolcanoFake fake({"--logid", ""});
    ASSERT_TRUE(fake.ready()) << fake.log();
    // Both sessions use the same fake. Each must have ended before the next starts, hence the
    // check of result() inside the loop.
    for (int i = 0; i < 2; ++i) {
        SessionRun run(at(fake));
        run.end_audio();
        run.events_until_finished();
        ASSERT_TRUE(run.result());
    }
    auto reports = fake.reports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0]["headers"]["X-Api-Connect-Id"], reports[1]["headers"]["X-Api-Connect-Id"]);
    EXPECT_TRUE(logs.contains("Connected (HTTP 101 Switching Protocols). logid=unknown, connect_id=")) << logs.text();

    // A log id that is not printable ASCII is not logged either.
    sotto::test::LogCapture logs2;
    VolcanoFake fake2({"--logid", "日志"});
    ASSERT_TRUE(fake2.ready()) << fake2.log();
    SessionRun run(at(fake2));
    run.end_audio();
    run.events_until_finished();
    ASSERT_TRUE(run.result());
    EXPECT_TRUE(logs2.contains("logid=unknown, connect_id=")) << logs2.text();
}

TEST(VolcanoSession, NoAudioStillSendsRequestLastPacketAndFinishes) {
    VolcanoFake fake({"--language", "en-US"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    SessionRun run(at(fake), "a", "t", "r", "en-US");
    run.end_audio();
    auto events = run.events_until_finished();
    EXPECT_EQ(events, (std::vector<AsrSessionEvent>{transcript("你好，世界。", true), finished()}));
    ASSERT_TRUE(run.result()->ok());
    // The last packet is sent even when there was no audio, and audio_frames does not count it.
    auto r = fake.reports().at(0);
    EXPECT_EQ(r["violations"], nlohmann::json::array()) << r.dump();
    EXPECT_EQ(r["audio_frames"], 0);
    EXPECT_EQ(r["last_packet"], true);
}

TEST(VolcanoSession, EmptyFinalEndsReaderWithoutTranscript) {
    VolcanoFake fake({"--final", "", "--partials", ""});
    ASSERT_TRUE(fake.ready()) << fake.log();
    SessionRun run(at(fake));
    run.send(640);
    run.end_audio();
    // The bound of 5 s lies below the default reader wait of 10 s. If the reader ignored a final
    // without text, Finished would come only after that wait and be missing here.
    EXPECT_EQ(run.events_until_finished(5s), std::vector<AsrSessionEvent>{finished()});
    ASSERT_TRUE(run.result()->ok());
}

TEST(VolcanoSession, ChunkDebugLinesForOneTwoThreeAndEveryFiftieth) {
    DebugLevel debug;
    sotto::test::LogCapture logs;
    VolcanoFake fake({});
    ASSERT_TRUE(fake.ready()) << fake.log();
    SessionRun run(at(fake));
    // The size is twice the index, so each log line proves which chunk it describes: #50 must show
    // 100 bytes. Going on to 151 shows that #150 is logged and the one after it is not.
    for (int i = 1; i <= 151; ++i) run.send(static_cast<std::size_t>(i * 2));
    run.end_audio();
    run.events_until_finished();
    ASSERT_TRUE(run.result()->ok());
    std::vector<std::string> chunk_lines;
    for (const auto& l : logs.lines()) {
        auto p = l.find("Sent audio chunk #");
        if (p != std::string::npos) chunk_lines.push_back(l.substr(p));
    }
    EXPECT_EQ(chunk_lines,
              (std::vector<std::string>{"Sent audio chunk #1 (2 bytes)", "Sent audio chunk #2 (4 bytes)",
                                        "Sent audio chunk #3 (6 bytes)", "Sent audio chunk #50 (100 bytes)",
                                        "Sent audio chunk #100 (200 bytes)", "Sent audio chunk #150 (300 bytes)"}));
    // text_len counts UTF-8 bytes: two Chinese characters give 6, and the final text, six
    // characters with its punctuation, gives 18.
    EXPECT_TRUE(logs.contains("ASR response: text_len=6, is_final=false")) << logs.text();
    EXPECT_TRUE(logs.contains("ASR response: text_len=0, is_final=false"));
    EXPECT_TRUE(logs.contains("ASR response: text_len=18, is_final=true"));
    EXPECT_EQ(fake.reports().at(0)["audio_frames"], 151);
}

TEST(VolcanoSession, ServerErrorStopsReaderWhileAudioContinues) {
    sotto::test::LogCapture logs;
    VolcanoFake fake({"--mode", "error", "--error-code", "45000001", "--error-message", "quota exceeded"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    SessionRun run(at(fake));
    run.send(320);
    // The predicate accepts whatever comes first, so an event ahead of the error would make the
    // comparison fail.
    auto first = run.events_until([](const AsrSessionEvent&) { return true; }, 10s);
    EXPECT_EQ(first,
              std::vector<AsrSessionEvent>{AsrSessionEvent::error("Server error (code=45000001): quota exceeded")});
    // The session keeps streaming until the recording stops, then finishes at once.
    for (int i = 0; i < 5; ++i) run.send(320);
    run.end_audio();
    EXPECT_EQ(run.events_until_finished(), std::vector<AsrSessionEvent>{finished()});
    ASSERT_TRUE(run.result()->ok());
    EXPECT_TRUE(logs.contains("ASR server error: Server error (code=45000001): quota exceeded"));
    // The reader is already done when the audio ends, so there is nothing left to wait for.
    EXPECT_FALSE(logs.contains("ASR read task timed out"));
    auto r = fake.reports().at(0);
    EXPECT_EQ(r["audio_frames"], 6);
    EXPECT_EQ(r["last_packet"], true);
}

// A hostile server cannot forge log records or steer a terminal: its text reaches
// the log and the Error event with control characters escaped.
TEST(VolcanoSession, ServerErrorTextIsEscaped) {
    sotto::test::LogCapture logs;
    VolcanoFake fake({"--mode", "error", "--error-code", "7", "--error-message",
                      "x\n[1999-01-01 00:00:00.000] [ERROR sotto] forged\r\x1b[31m\u0085"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    SessionRun run(at(fake));
    run.send(320);
    run.end_audio();
    const std::string message =
        R"(Server error (code=7): x\n[1999-01-01 00:00:00.000] [ERROR sotto] forged\r\u{1b}[31m\u{85})";
    EXPECT_EQ(run.events_until_finished(), (std::vector<AsrSessionEvent>{AsrSessionEvent::error(message), finished()}));
    EXPECT_TRUE(logs.contains("ASR server error: " + message)) << logs.text();
    // An unescaped newline would have put the rest of the message at the start of a line of its
    // own.
    for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("[1999-01-01")));
}

TEST(VolcanoSession, HttpRejectionCarriesStatusReasonAndBody) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // The body follows the status even when it is empty, as for 403, and text outside ASCII such
    // as that of 503 stays unescaped.
    const std::vector<Case> cases = {
        {401, R"({"error":"invalid access key"})",
         R"(服务端拒绝连接 (HTTP 401 Unauthorized): {"error":"invalid access key"})"},
        {403, "", "服务端拒绝连接 (HTTP 403 Forbidden): "},
        {503, "维护中", "服务端拒绝连接 (HTTP 503 Service Unavailable): 维护中"},
        // Control characters are escaped: the body reaches the log.
        {400, "bad\n[1999-01-01 00:00:00.000] [ERROR sotto] forged\x1b",
         R"(服务端拒绝连接 (HTTP 400 Bad Request): bad\n[1999-01-01 00:00:00.000] [ERROR sotto] forged\u{1b})"},
    };
    for (const auto& c : cases) {
        sotto::test::LogCapture logs;
        VolcanoFake fake({"--mode", "reject", "--reject-status", std::to_string(c.status), "--reject-body", c.body});
        ASSERT_TRUE(fake.ready()) << fake.log();
        SessionRun run(at(fake));
        // The audio is never ended here: a refused handshake must finish the session without
        // waiting for it.
        auto st = run.result(15s);
        ASSERT_TRUE(st && !st->ok()) << c.status;
        EXPECT_EQ(st->error().full(), c.error);
        // Cuts the expected log text out of the expected error: from "HTTP " up to the first ')'
        // gives "HTTP 401 Unauthorized", and what follows "): " is the body.
        const std::string status_line =
            c.error.substr(c.error.find("HTTP "), c.error.find(')') - c.error.find("HTTP "));
        const std::string body = c.error.substr(c.error.find("): ") + 3);
        EXPECT_TRUE(logs.contains("WebSocket handshake rejected: " + status_line + " body=" + body)) << logs.text();
        for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("[1999-01-01")));
        // The four headers reached the server in order even though it refused.
        auto r = fake.reports().at(0);
        EXPECT_EQ(r["violations"], nlohmann::json::array()) << r.dump();
    }
}

TEST(VolcanoSession, DefaultBoundsAreTenSeconds) {
    // The time-out tests below replace one bound each to stay short, so the real defaults are
    // pinned here.
    const sotto::asr::SessionOptions defaults;
    EXPECT_EQ(defaults.connect_timeout, 10s);
    EXPECT_EQ(defaults.reader_wait, 10s);
    EXPECT_EQ(defaults.send_timeout, 10s);
}

TEST(VolcanoSession, SilentServerTimesOutAfterTheConnectBound) {
    sotto::test::LogCapture logs;
    VolcanoFake fake({"--mode", "silent"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    sotto::asr::SessionOptions quick;
    quick.connect_timeout = 700ms;
    // Taken before the session starts, so the elapsed time includes the whole connect bound. Only
    // the lower limit is checked, as a slow machine may take longer.
    const auto t0 = std::chrono::steady_clock::now();
    SessionRun run(at(fake), quick);
    auto st = run.result(30s);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st && !st->ok());
    EXPECT_EQ(st->error().full(), "连接语音识别服务超时，请检查网络连接");
    EXPECT_TRUE(logs.contains("ASR connection timed out after 700ms"));
    EXPECT_GE(elapsed, 700ms);
}

TEST(VolcanoSession, NoFinalMeansTheReaderWaitThenFinished) {
    sotto::test::LogCapture logs;
    VolcanoFake fake({"--mode", "nofinal"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    sotto::asr::SessionOptions quick;
    quick.reader_wait = 700ms;
    SessionRun run(at(fake), quick);
    run.send(320);
    run.send(320);
    run.end_audio();
    const auto t0 = std::chrono::steady_clock::now();
    auto events = run.events_until_finished(30s);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Partials received before the time-out are kept, and running out of reader wait is not a
    // failure: the session still ends with Finished and an ok status.
    EXPECT_EQ(events,
              (std::vector<AsrSessionEvent>{transcript("你好", false), transcript("你好世界", false), finished()}));
    ASSERT_TRUE(run.result()->ok());
    EXPECT_TRUE(logs.contains("ASR read task timed out, aborting"));
    EXPECT_GE(elapsed, 700ms);
    // The cancelled reader reports nothing afterwards and the connection goes away
    // without a close frame.
    auto r = fake.reports().at(0);
    EXPECT_EQ(r["client_close_frame"], false);
    // Listens for another 300 ms; an event from a reader that was still running would show up
    // here.
    EXPECT_EQ(run.events_until([](const AsrSessionEvent&) { return true; }, 300ms), std::vector<AsrSessionEvent>{});
}

// A server that stops reading (or a half-open connection) would block the send for
// ever: the bound ends the session with the send's error.
TEST(VolcanoSession, ServerThatStopsReadingFailsTheSessionWithTheSendError) {
    sotto::test::LogCapture logs;
    VolcanoFake fake({"--mode", "deaf"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    sotto::asr::SessionOptions quick;
    // Applies to a single send, so it starts to matter once the socket buffers are full and a
    // write can no longer complete.
    quick.send_timeout = 500ms;
    SessionRun run(at(fake), quick);
    // Far more than the socket buffers hold; the session stops taking audio once it fails.
    // (Each under the fake's 1 MiB message limit.)
    int sent = 0;
    while (sent < 512 && run.try_send(512 * 1024)) ++sent;
    // try_send returned false or 512 chunks of 512 KiB (256 MiB) went out; either way the session
    // must end by itself, since the audio is not ended here.
    auto st = run.result(30s);
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(st->ok());
    // full() joins the message and its cause with ": ", so this checks both.
    EXPECT_EQ(st->error().full(), "Failed to send audio data: send timed out after 500ms");
}

TEST(VolcanoSession, ServerCloseStopsReaderQuietly) {
    sotto::test::LogCapture logs;
    VolcanoFake fake({"--mode", "close", "--close-code", "4001", "--close-reason", "bye"});
    ASSERT_TRUE(fake.ready()) << fake.log();
    SessionRun run(at(fake));
    run.send(320);
    run.end_audio();
    // A close frame from the server, even with an application code such as 4001, gives no Error
    // event, unlike the dropped connection in the next test.
    EXPECT_EQ(run.events_until_finished(), (std::vector<AsrSessionEvent>{transcript("你好", false), finished()}));
    ASSERT_TRUE(run.result()->ok());
    EXPECT_TRUE(logs.contains("WebSocket closed by server: Close(4001, \"bye\")")) << logs.text();
    EXPECT_FALSE(logs.contains("ASR read task timed out"));
}

// A server that ends TCP without a close frame reads the same over TLS as without.
TEST(VolcanoSession, DroppedConnectionIsAReadErrorAndFailsTheNextSend) {
    sotto::test::TempDir certs;
    ASSERT_TRUE(sotto::test::make_self_signed_cert(certs.path()));
    for (const std::string scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        sotto::test::LogCapture logs;
        // An empty path makes the fake serve plain ws; a directory with the certificate makes it
        // serve wss.
        VolcanoFake fake({"--mode", "drop"}, scheme == "wss" ? certs.path() : std::filesystem::path());
        ASSERT_TRUE(fake.ready()) << fake.log();
        SessionRun run(at(fake, scheme, sotto::test::read_text(certs.path() / "cert.pem")));
        run.send(320);
        auto first = run.events_until([](const AsrSessionEvent&) { return true; }, 10s);
        EXPECT_EQ(first, std::vector<AsrSessionEvent>{AsrSessionEvent::error("WebSocket error: end of stream")});
        EXPECT_TRUE(logs.contains("WebSocket read error: end of stream"));
        // Keep streaming: a send on the dead connection fails the session.
        std::optional<Status> st;
        // Waits up to 50 times 20 ms, sending only in the first 20 rounds. One send is not enough,
        // as a write can still succeed locally after the peer has gone. The loop stops as soon as
        // st is set, because result() must not be called again after that.
        for (int i = 0; i < 50 && !(st = run.result(20ms)); ++i) {
            if (i < 20) run.send(320);
        }
        if (!st) {
            // If no chunk has failed yet, ending the audio makes the session send its last packet.
            // That is why either of two messages is accepted below.
            run.end_audio();
            st = run.result(15s);
        }
        ASSERT_TRUE(st && !st->ok());
        EXPECT_THAT(st->error().message(),
                    ::testing::AnyOf("Failed to send audio data", "Failed to send last audio packet"));
    }
}

TEST(VolcanoSession, InvalidHeaderValuesFailBeforeConnecting) {
    VolcanoFake fake({});
    ASSERT_TRUE(fake.ready()) << fake.log();
    struct Case {
        std::string appid, token, resource_id, error;
    };
    // The newline, carriage return, zero byte and DEL are not allowed in a header value. The zero
    // byte needs the explicit length 3, or the string would end at "r". An empty token, by
    // contrast, is valid, as the first test shows.
    const std::vector<Case> cases = {
        {"a\nb", "t", "r", "Invalid appid"},
        {"a", "t\r", "r", "Invalid token"},
        {"a", "t", std::string("r\0x", 3), "Invalid resource_id"},
        {"a", "t", "r\x7f", "Invalid resource_id"},
    };
    for (const auto& c : cases) {
        SessionRun run(at(fake), c.appid, c.token, c.resource_id);
        auto st = run.result(10s);
        ASSERT_TRUE(st && !st->ok());
        EXPECT_EQ(st->error().message(), c.error);
        EXPECT_GE(st->error().chain().size(), 2u) << "the parse error is the cause";
    }
    // Waits 300 ms for a single report; a session that connected before checking its values would
    // leave one.
    EXPECT_TRUE(fake.reports(1, 300ms).empty()) << "nothing may reach the server";
}

TEST(VolcanoSession, BadUrlAndRefusedConnection) {
    sotto::test::LogCapture logs;
    {
        // The http scheme is refused while the request is being built, so nothing has to listen on
        // that port.
        SessionRun run({"http://127.0.0.1:1/x", ""});
        auto st = run.result(10s);
        ASSERT_TRUE(st && !st->ok());
        EXPECT_EQ(st->error().message(), "Failed to build ASR request");
        EXPECT_GE(st->error().chain().size(), 2u);
    }
    {
        // A port nobody listens on: the fake's port after the fake is gone.
        int port = 0;
        {
            // The inner scope ends the fake before the session starts; only its port number is
            // kept.
            VolcanoFake fake({});
            port = fake.port();
        }
        SessionRun run({"ws://127.0.0.1:" + std::to_string(port) + "/api/v3/sauc/bigmodel_async", ""});
        auto st = run.result(15s);
        ASSERT_TRUE(st && !st->ok());
        EXPECT_THAT(st->error().full(), HasSubstr("refused"));
        EXPECT_TRUE(logs.contains("WebSocket connect error: ")) << logs.text();
    }
}

TEST(VolcanoSession, SecureEndpointWithExtraRoot) {
    sotto::test::TempDir certs;
    ASSERT_TRUE(sotto::test::make_self_signed_cert(certs.path()));
    VolcanoFake fake({"--language", "zh-CN"}, certs.path());
    ASSERT_TRUE(fake.ready()) << fake.log();
    {
        // The certificate is self-signed, so it serves as its own root and is passed as the extra
        // one.
        SessionRun run(at(fake, "wss", sotto::test::read_text(certs.path() / "cert.pem")));
        run.send(640);
        run.end_audio();
        auto events = run.events_until_finished();
        // Must hold before back() is used, which is not allowed on an empty vector.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), finished());
        ASSERT_TRUE(run.result()->ok());
        EXPECT_EQ(fake.reports().at(0)["violations"], nlohmann::json::array());
    }
    {
        // Without the extra root the certificate is not trusted.
        SessionRun run(at(fake, "wss"));
        // The handshake fails during verification, so the result arrives without any audio being
        // sent or ended.
        auto st = run.result(15s);
        ASSERT_TRUE(st && !st->ok());
        EXPECT_THAT(st->error().full(), HasSubstr("certificate verify failed"));
    }
}

// sotto-server as a real process, driven by real WebSocket clients: the project's own
// sotto-transcribe (when built) and a small Python `websockets` client (ws_probe.py)
// that can also misbehave.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <future>
#include <random>
#include <thread>

#include "server/hub_support.hpp"
#include "server/probe.hpp"
#include "server/process.hpp"
#include "support/certs.hpp"
#include "support/records.hpp"
#include "support/test_support.hpp"
#include "tools/wav.hpp"

namespace sotto::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kGoforwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";
const std::string kGoforwardText = "go forward ten meters";

// A 16-bit PCM WAV file holding `raw` (mono, `rate` Hz).
void write_wav(const std::filesystem::path& path, const std::string& raw, std::uint32_t rate = 16000) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    // make_wav takes bytes, not samples. The temporary stream is closed at the end of the
    // statement, so the file is complete when another process reads it.
    std::ofstream(path, std::ios::binary) << tools::make_wav({bytes, raw.size()}, rate);
}

bool have_transcribe() { return std::filesystem::exists(build_path("sotto-transcribe")); }

// sotto-transcribe on `wav`, with a private configuration folder.
ProcessResult transcribe(const TempDir& dir, const std::vector<std::string>& args, const std::string& wav) {
    std::vector<std::string> argv{build_path("sotto-transcribe")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(wav);
    // Both variables point into the test's own folder, so the settings of the user who runs the
    // tests neither change the result nor get changed. The folder is kept between calls with the
    // same dir, and creating it again is no error.
    const auto home = dir.path() / "home";
    std::filesystem::create_directories(home);
    return run_process(argv, 60s, {.env = {{"XDG_CONFIG_HOME", (home / ".config").string()}, {"HOME", home.string()}}});
}

// Events printed by sotto-transcribe: {"type":"transcript"|"error"|"finished",...}.
std::vector<json> events(const ProcessResult& r) { return json_lines(r.out); }

// Checks a successful sotto-transcribe run; returns the final text.
std::string expect_good_transcribe(const ProcessResult& r) {
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    const auto ev = events(r);
    std::size_t partials = 0;
    std::optional<std::string> final_text;
    for (const auto& e : ev) {
        if (e.value("type", "") != "transcript") continue;
        if (e.value("is_final", false)) {
            // A later final replaces an earlier one, so the last final is the text returned, while
            // a partial after a final fails.
            final_text = e.value("text", "");
        } else {
            EXPECT_FALSE(final_text.has_value()) << "partial after the final\n" << describe(r);
            ++partials;
        }
    }
    EXPECT_GE(partials, 1u) << describe(r);
    EXPECT_TRUE(final_text.has_value()) << describe(r);
    EXPECT_FALSE(ev.empty());
    if (!ev.empty()) {
        EXPECT_EQ(ev.back().value("type", ""), "finished") << describe(r);
    }
    return final_text.value_or("");
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // Moves on by one character, not by the length of the needle, so overlapping matches count:
    // "aa" is found twice in "aaa".
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A connection from a chosen loopback address on a plain socket, for the ones that
// hold a place without dictating (connected only, upgraded without a start message,
// started and quiet) and for seeing exactly what the server does to each.
class RawClient {
public:
    struct Frame {
        int opcode = 0;
        std::string payload;
    };

    RawClient(std::uint16_t port, const std::string& source) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        connected_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(RawClient&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), ended_(o.ended_), in_(std::move(o.in_)) {}
    RawClient& operator=(RawClient&&) = delete;

    bool connected() const { return connected_; }

    // The WebSocket upgrade; false when the server answered otherwise or not at all.
    bool upgrade() {
        send_all(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::size_t end = std::string::npos;
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(deadline)) return false;
        }
        const bool switched = in_.rfind("HTTP/1.1 101", 0) == 0;
        in_.erase(0, end + 4);
        return switched;
    }

    // One masked frame, as a client sends it.
    void send_frame(int opcode, const std::string& payload) {
        std::string frame(1, static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            frame += static_cast<char>(0x80 | payload.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(payload.size() >> 8);
            frame += static_cast<char>(payload.size() & 0xFF);
        }
        std::uint8_t mask[4];
        std::random_device random;
        for (auto& m : mask) m = static_cast<std::uint8_t>(random());
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
        send_all(frame);
    }

    // The next frame from the server; nothing once the connection has ended or when
    // none comes within `timeout`.
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (in_.size() >= 2) {
                const auto b0 = static_cast<std::uint8_t>(in_[0]);
                std::size_t length = static_cast<std::uint8_t>(in_[1]) & 0x7F;
                std::size_t head = 2;
                if (length == 126 && in_.size() >= 4) {
                    length = static_cast<std::uint8_t>(in_[2]) << 8 | static_cast<std::uint8_t>(in_[3]);
                    head = 4;
                }
                if (length < 126 && in_.size() >= head + length) {
                    Frame f{b0 & 0x0F, in_.substr(head, length)};
                    in_.erase(0, head + length);
                    return f;
                }
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // The text of the next text frame, as JSON (null when none came).
    json read_message(std::chrono::milliseconds timeout = 20s) {
        const auto f = read_frame(timeout);
        if (!f || f->opcode != 1) return nullptr;
        return json::parse(f->payload, nullptr, false);
    }

    // Waits until the server has ended the connection, answering its close frame as
    // a client does; every frame it sent goes into `frames`.
    bool wait_ended(std::vector<Frame>* frames = nullptr, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            auto f = read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
            if (!f) continue;
            if (f->opcode == 8) send_frame(8, f->payload.substr(0, 2));
            if (frames != nullptr) frames->push_back(std::move(*f));
        }
        return true;
    }

    // Nothing has come from the server, and the connection is open.
    bool untouched() {
        pollfd p{fd_, POLLIN, 0};
        return !ended_ && in_.empty() && poll(&p, 1, 0) == 0;
    }

private:
    void send_all(const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            const auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Reads what has come, waiting until `deadline`; false once the connection has
    // ended or nothing came in time.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (ended_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const auto n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool ended_ = false;
    std::string in_;
};

const std::string kStartMessage = R"({"type":"start","lang":"en-US"})";

// The close code of a close frame.
int close_code_of(const RawClient::Frame& f) {
    if (f.opcode != 8 || f.payload.size() < 2) return -1;
    return static_cast<std::uint8_t>(f.payload[0]) << 8 | static_cast<std::uint8_t>(f.payload[1]);
}

// The server's own checks at exit: clean stop, and under the sanitizers no report.
void expect_clean_exit(ServerProcess& server) {
    // The log is read after the stop, because a leak report is written only when the process
    // exits. stop() gives -1 for a server that had to be killed, which fails the check for 0.
    const int code = server.stop();
    EXPECT_EQ(code, 0) << server.log();
    const auto log = server.log();
    // AddressSanitizer, ThreadSanitizer and LeakSanitizer name themselves in their reports;
    // UndefinedBehaviorSanitizer writes its findings as "runtime error".
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

// One recogniser: loading each one costs about half a second of a core, and these
// tests need one session at a time.
class ServerTest : public ::testing::Test {
protected:
    // The server is shared by the tests of the suite, so its log and its one recogniser carry over
    // from one test to the next. A test must end its session before it opens another, and must not
    // take a log line for its own when an earlier test could have caused it.
    static void SetUpTestSuite() { server_ = new ServerProcess({"--max-sessions", "1"}); }
    static void TearDownTestSuite() {
        // Stops the server before it is deleted, so that the exit code and the sanitizer reports
        // are checked once for the whole suite.
        expect_clean_exit(*server_);
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->ready()) << server_->first_line() << "\n" << server_->log();
        if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    }
    const std::string& url() { return server_->url(); }

    static ServerProcess* server_;
    TempDir dir_;
};
ServerProcess* ServerTest::server_ = nullptr;

TEST_F(ServerTest, PrintsOneListeningLineOnLoopback) {
    EXPECT_EQ(server_->first_line().rfind("sotto-server listening on ws://127.0.0.1:", 0), 0u) << server_->first_line();
    EXPECT_EQ(url().back(), '/');
    // The log record comes through standard error, which may be read after the line.
    EXPECT_TRUE(wait_until(
        [&] { return server_->log().find(" INFO  sotto::server] listening on ") != std::string::npos; }, 10s))
        << server_->log();
}

// The protocol tests that mean something for either engine, run against both: the
// English PocketSphinx model and the smallest Whisper checkpoint from the hub (its
// cases are skipped while the Whisper engine is not built in). One server per engine.
enum class Engine { PocketSphinx, Whisper };

std::string engine_label(const ::testing::TestParamInfo<Engine>& info) {
    return info.param == Engine::Whisper ? "Whisper" : "PocketSphinx";
}

// goforward.raw's text as either engine writes it: PocketSphinx "go forward ten
// meters", Whisper "Go forward 10 meters." (compared without case and punctuation).
bool is_goforward(const std::string& text) {
    std::string plain;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') {
            plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return plain == "go forward ten meters" || plain == "go forward 10 meters";
}

class EngineServerTest : public ::testing::TestWithParam<Engine> {
protected:
    static void TearDownTestSuite() {
        for (auto& [engine, server] : servers_) {
            if (server->ready()) expect_clean_exit(*server);
            delete server;
        }
        servers_.clear();
    }
    void SetUp() override {
        if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
        auto& server = servers_[GetParam()];
        if (server == nullptr) {
            std::vector<std::string> args{"--max-sessions", "1"};
            if (GetParam() == Engine::Whisper) {
                const auto whisper = whisper_tiny_args();
                args.insert(args.end(), whisper.begin(), whisper.end());
            }
            server = new ServerProcess(args);
        }
        if (!server->ready()) {
            if (const auto why = engine_missing(*server); !why.empty()) GTEST_SKIP() << why;
            FAIL() << server->first_line() << "\n" << server->log();
        }
    }
    ServerProcess& server() { return *servers_[GetParam()]; }
    const std::string& url() { return server().url(); }
    bool whisper() const { return GetParam() == Engine::Whisper; }
    // Whisper decodes a partial once a second of new audio has come; goforward.raw
    // is under three seconds.
    std::size_t min_partials() const { return whisper() ? 1 : 2; }

    static std::map<Engine, ServerProcess*> servers_;
    TempDir dir_;
};
std::map<Engine, ServerProcess*> EngineServerTest::servers_;

INSTANTIATE_TEST_SUITE_P(Engines, EngineServerTest, ::testing::Values(Engine::PocketSphinx, Engine::Whisper),
                         engine_label);

TEST_P(EngineServerTest, RecordedSpeechGivesPartialsThenTheFinalText) {
    auto r = probe({"stream", url(), kGoforwardRaw, "--chunk-ms", "100"});
    EXPECT_PRED1(is_goforward, expect_good_session(r, min_partials()));
    // Sent at the audio's own rate, as a microphone would.
    auto live = probe({"stream", url(), kGoforwardRaw, "--chunk-ms", "20", "--realtime"});
    EXPECT_PRED1(is_goforward, expect_good_session(live, min_partials()));
    // Recognised text only at debug level.
    const auto log = server().log();
    for (const auto& line : {std::string("INFO "), std::string("WARN "), std::string("ERROR")}) {
        std::istringstream in(log);
        std::string l;
        while (std::getline(in, l)) {
            if (l.find(line) != std::string::npos) {
                EXPECT_EQ(l.find("forward"), std::string::npos) << l;
            }
        }
    }
    EXPECT_NE(log.find("DEBUG sotto::server] [session"), std::string::npos);
}

TEST_P(EngineServerTest, TranscribeToolRecognisesRecordedSpeech) {
    if (!have_transcribe()) GTEST_SKIP() << "build/sotto-transcribe is not built";
    std::ifstream in(kGoforwardRaw, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto wav = (dir_.path() / "goforward.wav").string();
    write_wav(wav, raw);
    auto r = transcribe(dir_, {"--url", url(), "--language", "en-US"}, wav);
    EXPECT_PRED1(is_goforward, expect_good_transcribe(r)) << describe(r);
}

// PocketSphinx knows English only: another language is recognised as English, with
// one warning per session. Whisper's multilingual checkpoint takes the language.
TEST_P(EngineServerTest, SyntheticSpeechInAnotherLanguageGivesTextAndAWarningOnlyWithoutThatLanguage) {
    const auto wav = (dir_.path() / "speech.wav").string();
    const auto raw = (dir_.path() / "speech.raw").string();
    auto synth = run_process({"/usr/bin/espeak-ng", "-w", (dir_.path() / "espeak.wav").string(),
                              "please open the window and turn on the lights in the kitchen"},
                             30s);
    ASSERT_EQ(synth.exit_code, 0) << describe(synth);
    auto conv = run_process({"/usr/bin/sox", (dir_.path() / "espeak.wav").string(), "-r", "16000", "-c", "1", "-b",
                             "16", "-e", "signed-integer", wav},
                            30s);
    ASSERT_EQ(conv.exit_code, 0) << describe(conv);
    auto conv_raw = run_process({"/usr/bin/sox", wav, "-t", "raw", raw}, 30s);
    ASSERT_EQ(conv_raw.exit_code, 0) << describe(conv_raw);

    const auto before = count(server().log(), "language \"zh-CN\" is not available");
    auto r = probe({"stream", url(), raw, "--lang", "zh-CN"});
    EXPECT_FALSE(expect_good_session(r).empty());
    if (have_transcribe()) {
        auto t = transcribe(dir_, {"--url", url(), "--language", "zh-CN"}, wav);
        EXPECT_FALSE(expect_good_transcribe(t).empty());
    }
    const std::size_t sessions = have_transcribe() ? 2 : 1;
    ASSERT_TRUE(wait_until([&] { return count(server().log(), "started (language \"zh-CN\"") >= sessions; }, 10s))
        << server().log();
    if (whisper()) {
        EXPECT_EQ(count(server().log(), "is not available"), 0u) << server().log();
    } else {
        EXPECT_EQ(count(server().log(), "language \"zh-CN\" is not available"), before + sessions) << server().log();
        EXPECT_NE(server().log().find("WARN  sotto::server] language \"zh-CN\" is not available"), std::string::npos);
    }
}

TEST_P(EngineServerTest, EachBadInputGetsItsErrorAndTheServerCarriesOn) {
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"text_not_json", "invalid message: not valid JSON (syntax error at byte 1 of 11)"},
        {"unknown_type", "invalid message: unknown message type, expected `start` or `end`"},
        {"start_without_lang", "invalid message: missing field `lang`"},
        {"audio_before_start", "audio before the start message"},
        {"end_before_start", "end message before the start message"},
        {"odd_bytes", "audio message of 1001 bytes: audio must be whole 16-bit samples"},
        {"binary_too_big", "message larger than the limit of 1048576 bytes"},
        {"text_too_big", "message larger than the limit of 1048576 bytes"},
        {"double_start", "unexpected start message"},
        {"garbage_after_start", "invalid message: not valid JSON (syntax error at byte 3 of 9)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_refused(probe({"case", url(), c.name}), c.error);
    }
    // A frame larger than any message the server reads is cut off by the WebSocket
    // layer itself (close code 1009, "message too big") before any of it is buffered.
    auto huge = probe({"case", url(), "huge_frame"});
    EXPECT_EQ(close_code(huge), 1009) << describe(huge);
    EXPECT_TRUE(server().alive());
    EXPECT_PRED1(is_goforward, expect_good_session(probe({"stream", url(), kGoforwardRaw})));
}

TEST(ServerSessions, TwoClientsAtOnceBothSucceedAndAThirdIsTurnedAway) {
    if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    ServerProcess server({"--max-sessions", "2"});
    ASSERT_TRUE(server.ready()) << server.log();
    // Two sessions held open ...
    auto hold1 = std::async(std::launch::async, [&] { return probe({"hold", server.url(), "4"}); });
    // The futures are declared after the server and their destructors wait for the probes, so a
    // failed ASSERT below does not destroy the server while a probe still uses it.
    auto hold2 = std::async(std::launch::async, [&] { return probe({"hold", server.url(), "4"}); });
    // Both sessions must show up as started before the third client comes, or it could take a free
    // place and be served.
    ASSERT_TRUE(wait_until([&] { return count(server.log(), "started (language") >= 2; }, 20s)) << server.log();
    // ... leave no room for a third.
    expect_refused(probe({"stream", server.url(), kGoforwardRaw}),
                   "server busy: all 2 recognition sessions are in use");
    auto h1 = hold1.get();
    auto h2 = hold2.get();
    for (const auto* h : {&h1, &h2}) {
        EXPECT_EQ(h->exit_code, 0) << describe(*h);
        EXPECT_NE(h->out.find("\"held\""), std::string::npos) << describe(*h);
    }
    // Two at once, both recognised.
    auto a = std::async(std::launch::async, [&] {
        return probe({"stream", server.url(), kGoforwardRaw, "--realtime"});
    });
    // --realtime stretches each session to the length of the recording, so that the two overlap.
    auto b = std::async(std::launch::async, [&] {
        return probe({"stream", server.url(), kGoforwardRaw, "--realtime"});
    });
    EXPECT_EQ(expect_good_session(a.get()), kGoforwardText);
    EXPECT_EQ(expect_good_session(b.get()), kGoforwardText);
    expect_clean_exit(server);
}

// Messages go out as soon as they are written. With Nagle's algorithm a message
// written while the previous one is unacknowledged (an error and then the close, a
// partial and then the next) waited for the client's delayed acknowledgement,
// about 40 ms each.
TEST_F(ServerTest, ConnectionsSendEachMessageWithoutWaitingForAnAcknowledgement) {
    // A plain TCP connection without a WebSocket handshake, so the option must be on before the
    // client has sent anything.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url().substr(url().rfind(':') + 1))));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Has three states: empty while the server's end of the connection has not been found, false
    // with Nagle's algorithm on, true with it off. It lives outside the lambda so that the failure
    // text can tell the first two apart.
    std::optional<bool> no_delay;
    EXPECT_TRUE(wait_until(
        [&] {
            // connect() returns once the kernel has finished the handshake, which can be before
            // the server accepts, hence the polling. The client's own address is what the server's
            // socket has as its peer, and it singles out this connection.
            sockaddr_in ours{};
            socklen_t len = sizeof ours;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return false;
            no_delay = tcp_no_delay(server_->pid(), ours);
            return no_delay == true;
        },
        10s))
        << (no_delay ? "Nagle's algorithm is on" : "the server holds no socket of this connection");
    close(fd);
}

TEST_F(ServerTest, ThousandMalformedMessagesLeaveItServing) {
    auto r = probe({"hostile", url(), "1000"}, 300s);
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    const auto lines = json_lines(r.out);
    ASSERT_FALSE(lines.empty()) << describe(r);
    const auto& summary = lines.back();
    // A missing field reads as 0 and fails as well, so the probe must really have counted a
    // thousand errors.
    EXPECT_EQ(summary.value("errors", 0), 1000) << summary.dump();
    EXPECT_TRUE(server_->alive());
    EXPECT_EQ(expect_good_session(probe({"stream", url(), kGoforwardRaw})), kGoforwardText);
}

TEST_F(ServerTest, StartUpFailuresAreReportedWithTheirCause) {
    // The port belongs to the suite's running server, so the first case finds it taken. The
    // expression cuts out the digits between the last colon and the final slash: with a URL of 20
    // characters and the colon at index 14, 20 - 14 - 2 leaves 4 digits.
    const auto port = url().substr(url().rfind(':') + 1, url().size() - url().rfind(':') - 2);
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string error;
    } cases[] = {
        {{"--port", port}, 1, "Failed to listen on 127.0.0.1:" + port + ": Address already in use"},
        {{"--port", "0", "--model-dir", "/nonexistent"}, 1, "Failed to load the speech model from /nonexistent"},
        {{"--port", "0", "--cert", "/nonexistent.pem", "--key", "/nonexistent.pem"},
         1,
         "Failed to load the TLS certificate /nonexistent.pem"},
        {{"--port", "0", "--token-file", "/nonexistent"}, 1, "Failed to read token file /nonexistent"},
        {{"--max-sessions", "0"}, 2, "--max-sessions: expected a whole number from 1 to 64"},
        {{"--bogus"}, 2, "unknown option \"--bogus\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{build_path("sotto-server")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run_process(argv, 60s);
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        // A server that fails to start must not print a listening line, since ServerProcess takes
        // that line as the sign that it is ready; the reason goes to standard error. Exit code 2
        // marks a bad command line, 1 a failure later on.
        EXPECT_EQ(r.out, "") << describe(r);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << describe(r);
    }
    EXPECT_TRUE(server_->alive());
}

TEST(ServerLimits, TooMuchAudioAndSilentClientsAreCutOff) {
    if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    ServerProcess server({"--max-seconds", "1", "--idle-seconds", "1", "--max-sessions", "1"});
    ASSERT_TRUE(server.ready()) << server.log();
    expect_refused(probe({"case", server.url(), "long_audio"}), "audio longer than the limit of 1 seconds");
    // The start deadline keeps its default of 5 seconds, so for a client that sends nothing the
    // idle limit of 1 second is reached first.
    expect_refused(probe({"case", server.url(), "silent"}), "no data from the client for 1 seconds");
    expect_refused(probe({"case", server.url(), "silent_after_start"}), "no data from the client for 1 seconds");
    // The one recogniser is free again for a session within the limit.
    auto shorter = run_process({"/usr/bin/head", "-c", "28000", kGoforwardRaw}, 10s);
    // 28000 bytes are 14000 samples, or 0.875 seconds at 16 kHz, which stays under the limit of 1
    // second.
    TempDir dir;
    std::ofstream(dir.path() / "short.raw", std::ios::binary) << shorter.out;
    auto ok = probe({"stream", server.url(), (dir.path() / "short.raw").string()});
    // expect_good_session would also ask for a partial; a clip this short need only give a final.
    EXPECT_EQ(ok.exit_code, 0) << describe(ok);
    EXPECT_EQ(received(ok).back().value("type", ""), "final") << describe(ok);
    expect_clean_exit(server);
}

TEST(ServerLimits, StartDeadlineAndSessionTimeDoNotMoveWithActivity) {
    // The idle limit of 30 seconds is far above the two clocks under test, so it cannot be the one
    // that fires. One recogniser is enough for both clients, as the silent one never starts a
    // session.
    ServerProcess server(
        {"--start-seconds", "2", "--max-session-seconds", "3", "--idle-seconds", "30", "--max-sessions", "1"});
    ASSERT_TRUE(server.ready()) << server.log();
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"silent", "no start message within 2 seconds"},
        // Never silent for long, far from the audio limit, yet not for ever.
        {"drip_audio", "session longer than the limit of 3 seconds"},
    };
    // Both clients at once: each is cut by its own clock.
    std::vector<std::future<ProcessResult>> runs;
    for (const auto& c : cases) {
        // The futures must be stored: one from std::async that is dropped waits in its destructor,
        // and the clients would run one after the other. c refers to an element of cases, which
        // outlives the futures.
        runs.push_back(std::async(std::launch::async, [&] { return probe({"case", server.url(), c.name}); }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_refused(runs[i].get(), cases[i].error);
    }
    expect_clean_exit(server);
}

// Connections that never started and were cut, as the log tells: by the start
// deadline, or closed for a newer connection (a line of its own, or counted in a later
// summary line).
std::size_t cut_connections(const std::string& log) {
    std::size_t n = count(log, "no start message within 2 seconds") + count(log, "closing the oldest");
    const std::string summary = " more connections were dropped or closed for newer ones since the last such message";
    for (auto pos = log.find(summary); pos != std::string::npos; pos = log.find(summary, pos + 1)) {
        const auto digits = log.rfind("; ", pos) + 2;
        n += std::stoul(log.substr(digits, pos - digits));
    }
    return n;
}

TEST(ServerLimits, AThousandIdleOrTricklingConnectionsFromOneAddressLeaveItServingOthers) {
    if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    ServerProcess server({"--start-seconds", "2"});
    ASSERT_TRUE(server.ready()) << server.log();
    // Undisturbed first, for comparison.
    auto calm = probe({"stream", server.url(), kGoforwardRaw});
    EXPECT_EQ(expect_good_session(calm), kGoforwardText);

    TempDir marks;
    const auto ready = marks.path() / "ready";
    const auto stop = marks.path() / "stop";
    auto flood = std::async(std::launch::async, [&] {
        return run_process({"/usr/bin/python3", source_path("tests/server/flood.py"), server.url(), "1000", "--source",
                            "127.0.0.2", "--ready", ready.string(), "--stop", stop.string(), "--limit", "240"},
                           300s);
    });
    // The server's open sockets, counted all along: connections closed for newer ones
    // count against no limit, so they must not linger in their close handshakes.
    std::atomic<bool> flooding{true};
    auto sockets = std::async(std::launch::async, [&] {
        std::size_t most = 0;
        const auto fds = "/proc/" + std::to_string(server.pid()) + "/fd";
        while (flooding) {
            std::error_code ec;
            std::size_t n = 0;
            for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) ++n;
            most = std::max(most, n);
            std::this_thread::sleep_for(20ms);  // a sampling period, not a wait for anything
        }
        return most;
    });
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 120s));
    // Connections that never start are cut, trickling or not: at the deadline, or
    // sooner by newer ones from the address.
    ASSERT_TRUE(wait_until([&] { return cut_connections(server.log()) >= 6; }, 60s)) << server.log();
    // A normal client from another address is served while the flood goes on.
    std::vector<ProcessResult> during;
    for (int i = 0; i < 3; ++i) during.push_back(probe({"stream", server.url(), kGoforwardRaw}));
    std::ofstream(stop).close();
    const auto f = flood.get();
    flooding = false;
    const auto most_sockets = sockets.get();
    for (const auto& r : during) EXPECT_EQ(expect_good_session(r), kGoforwardText);
    ASSERT_EQ(f.exit_code, 0) << describe(f);
    ASSERT_FALSE(json_lines(f.out).empty()) << describe(f);
    const auto stats = json_lines(f.out).back();
    EXPECT_GE(stats.value("attempts", 0), 1000) << stats.dump();
    EXPECT_GE(stats.value("start_deadline_errors", 0) + stats.value("evicted", 0), 2) << stats.dump();
    EXPECT_TRUE(stats["other_errors"].empty()) << stats.dump();
    // A trickler announcing 100 bytes at 2 a second is cut long before it is done.
    EXPECT_GE(stats.value("trickles_cut", 0), 1) << stats.dump();
    EXPECT_LT(stats.value("trickled_bytes_before_cut", 100), 100) << stats.dump();
    // Dropped and evicted connections are summarised in the log, not one line each.
    const auto log = server.log();
    EXPECT_LT(count(log, "dropping the connection from") + count(log, "closing the oldest"), 40u) << stats.dump();
    EXPECT_NE(log.find("connections open from 127.0.0.2, closing the oldest that has not started"), std::string::npos);
    EXPECT_NE(log.find("more connections were dropped or closed for newer ones"), std::string::npos);
    // Their limits (8 from the address, 16 pending, 16 closing for newer ones) and the
    // program's own files: a few dozen; a full close handshake for every connection
    // closed for a newer one kept about 600 open.
    std::printf("most open files of the server during the flood: %zu\n", most_sockets);
    EXPECT_LT(most_sockets, 200u);
    for (const auto& r : during) {
        for (const auto& line : json_lines(r.out)) {
            if (line.contains("timing")) {
                std::printf("end of audio to final under the flood: %.3f s\n",
                            line["timing"].value("end_to_final", -1.0));
            }
        }
    }
    for (const auto& line : json_lines(calm.out)) {
        if (line.contains("timing")) {
            std::printf("end of audio to final undisturbed: %.3f s\n", line["timing"].value("end_to_final", -1.0));
        }
    }
    std::printf("flood: %s\n", stats.dump().c_str());
    expect_clean_exit(server);
}

// A connection that has not started gives way to a newer one: of its own address when
// the address is full, of any address when the pending budget is. Only the oldest
// such goes, however it waits (before the upgrade: the socket just closes; after it:
// an error and the usual close), and the new client is served.
TEST(ServerLimits, TheOldestConnectionThatHasNotStartedMakesRoomForANewClient) {
    if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    struct Idle {
        std::string source;
        bool upgraded;
    };
    const std::vector<Idle> plain_from_client(8, {"127.0.0.1", false});
    std::vector<Idle> upgraded_from_client{{"127.0.0.2", true}};
    upgraded_from_client.insert(upgraded_from_client.end(), 8, {"127.0.0.1", true});
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<Idle> idle;  // opened in this order
        std::size_t oldest;      // the one closed for the client
        std::string logged;
    } cases[] = {
        {"eight from the client's address, never upgraded",
         {},
         plain_from_client,
         0,
         "8 connections open from 127.0.0.1, closing the oldest that has not started (127.0.0.1:"},
        // The oldest of all is from elsewhere and stays.
        {"eight upgraded from the client's address, after one from another",
         {},
         upgraded_from_client,
         1,
         "8 connections open from 127.0.0.1, closing the oldest that has not started (127.0.0.1:"},
        {"the pending budget full from other addresses",
         {"--max-pending", "4"},
         {{"127.0.0.2", true}, {"127.0.0.3", false}, {"127.0.0.4", true}, {"127.0.0.5", false}},
         0,
         "4 connections are waiting for their start message, closing the oldest (127.0.0.2:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--max-sessions", "1", "--start-seconds", "300"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServerProcess server(args);
        ASSERT_TRUE(server.ready()) << server.log();
        std::vector<RawClient> idle;
        for (const auto& i : c.idle) {
            idle.emplace_back(port_of(server.url()), i.source);
            ASSERT_TRUE(idle.back().connected()) << i.source;
            if (i.upgraded) {
                ASSERT_TRUE(idle.back().upgrade()) << server.log();
            }
        }
        EXPECT_EQ(expect_good_session(probe({"stream", server.url(), kGoforwardRaw})), kGoforwardText);
        std::vector<RawClient::Frame> frames;
        ASSERT_TRUE(idle[c.oldest].wait_ended(&frames)) << server.log();
        if (c.idle[c.oldest].upgraded) {
            ASSERT_EQ(frames.size(), 2u) << server.log();
            const auto error = json::parse(frames[0].payload, nullptr, false);
            EXPECT_EQ(error, json::parse(R"({"type":"error","message":"closed for a newer connection"})"))
                << frames[0].payload;
            EXPECT_EQ(close_code_of(frames[1]), 1000);
        } else {
            EXPECT_TRUE(frames.empty());
        }
        for (std::size_t i = 0; i < idle.size(); ++i) {
            if (i != c.oldest) {
                EXPECT_TRUE(idle[i].untouched()) << "connection " << i << " from " << c.idle[i].source;
            }
        }
        EXPECT_NE(server.log().find(c.logged), std::string::npos) << server.log();
        idle.clear();
        expect_clean_exit(server);
    }
}

// Sessions under way are never closed for a newer connection, and the count stays
// exact across one that was: with eight started from an address, the ninth is
// refused right after its accept, and all eight carry on.
TEST(ServerLimits, StartedSessionsFillingTheirAddressMakeANewConnectionBeRefused) {
    ServerProcess server({"--max-sessions", "8", "--start-seconds", "300"});
    ASSERT_TRUE(server.ready()) << server.log();
    const auto port = port_of(server.url());
    std::vector<RawClient> started;
    const auto start_one = [&] {
        started.emplace_back(port, "127.0.0.1");
        ASSERT_TRUE(started.back().upgrade()) << server.log();
        started.back().send_frame(1, kStartMessage);
        EXPECT_EQ(started.back().read_message().value("type", ""), "ready") << server.log();
    };
    for (int i = 0; i < 7; ++i) start_one();
    // Newer than the started ones, yet the one to go for the eighth.
    RawClient idle(port, "127.0.0.1");
    ASSERT_TRUE(idle.upgrade());
    start_one();
    std::vector<RawClient::Frame> frames;
    ASSERT_TRUE(idle.wait_ended(&frames)) << server.log();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(json::parse(frames[0].payload, nullptr, false).value("message", ""), "closed for a newer connection");
    ASSERT_TRUE(wait_until([&] { return count(server.log(), "] connection closed") >= 1; }, 20s)) << server.log();

    RawClient ninth(port, "127.0.0.1");
    EXPECT_FALSE(ninth.upgrade());
    EXPECT_TRUE(ninth.wait_ended());
    // (Within seconds of the eviction's line, so the refusal is only counted.)
    EXPECT_NE(server.log().find("8 connections open from 127.0.0.1, closing the oldest that has not started"),
              std::string::npos)
        << server.log();
    for (auto& s : started) EXPECT_TRUE(s.untouched());
    for (auto& s : started) s.send_frame(1, R"({"type":"end"})");
    for (auto& s : started) EXPECT_EQ(s.read_message().value("type", ""), "final") << server.log();
    started.clear();
    expect_clean_exit(server);
}

TEST(ServerToken, WrongOrMissingTokenIsRejectedAndNeverLogged) {
    if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    TempDir dir;
    const std::string token = "Zq8vT3kLm9Xw2Rb7Hn4Yc6Pd1Gf5Js0A";
    // The file ends in a newline that is not part of the token, and the first session below works
    // only if the server removes it.
    std::ofstream(dir.path() / "token") << token << "\n";
    ServerProcess server({"--token-file", (dir.path() / "token").string(), "--max-sessions", "1"});
    ASSERT_TRUE(server.ready()) << server.log();

    EXPECT_EQ(expect_good_session(probe({"stream", server.url(), kGoforwardRaw, "--token", token})), kGoforwardText);
    expect_refused(probe({"stream", server.url(), kGoforwardRaw, "--token", token + "x"}), "invalid access token");
    expect_refused(probe({"stream", server.url(), kGoforwardRaw}), "access token required");

    if (have_transcribe()) {
        std::ifstream in(kGoforwardRaw, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto wav = (dir.path() / "goforward.wav").string();
        write_wav(wav, raw);
        auto wrong = transcribe(dir, {"--url", server.url(), "--token", "wrong-token"}, wav);
        EXPECT_EQ(wrong.exit_code, 1) << describe(wrong);
        EXPECT_NE(wrong.out.find("server rejected handshake: invalid access token"), std::string::npos)
            << describe(wrong);
        auto right = transcribe(dir, {"--url", server.url(), "--token", token, "--language", "en-US"}, wav);
        EXPECT_NE(expect_good_transcribe(right).find(kGoforwardText), std::string::npos);
    }
    expect_clean_exit(server);
    const auto log = server.log();
    // Covers the session with the longer token too, since that one contains the real token.
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("wrong-token"), std::string::npos);
    EXPECT_NE(log.find("invalid access token"), std::string::npos) << log;
}

TEST(ServerToken, BrokenStartMessagesNeverPutTheTokenInTheLog) {
    TempDir dir;
    const std::string token = "Kd7Wq2Rz9Lx4Vm8Tn3Hb6Jc1";
    const std::string number_token = "48151623429071";
    std::ofstream(dir.path() / "token") << token << "\n";
    ServerProcess server({"--token-file", (dir.path() / "token").string(), "--max-sessions", "1"});
    ASSERT_TRUE(server.ready()) << server.log();
    // Ends right before the value of the token, so each case can add a string, a bare number, an
    // array or something cut off.
    const std::string head = R"({"type":"start","lang":"en-US","token":)";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        // Cut off inside the token (a client that lost its connection mid-message
        // cannot do this, but a truncating proxy or a broken client can).
        {head + "\"" + token.substr(0, 16), "invalid message: not valid JSON (syntax error at byte"},
        {head + "\"" + token, "invalid message: not valid JSON (syntax error at byte"},
        {head + token + "\"}", "invalid message: not valid JSON (syntax error at byte"},
        // The token sent as a number, or wrapped in an array.
        {head + number_token + "}", "invalid message: field `token` is not a string"},
        {head + "[\"" + token + "\"]}", "invalid message: field `token` is not a string"},
        {head + "\"" + token + "\",\"token\":\"" + token + "\"}", "invalid message: duplicate field `token`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_refused(probe({"send", server.url(), c.text}), c.error);
    }
    expect_clean_exit(server);
    const auto log = server.log();
    // One record for each case, six in all, so none of the refusals went by without being logged.
    EXPECT_EQ(count(log, "invalid message: "), std::size(cases)) << log;
    // Not even a piece of either token.
    for (std::size_t i = 0; i + 6 <= token.size(); ++i)
        EXPECT_EQ(log.find(token.substr(i, 6)), std::string::npos) << log;
    // Slides a window of 6 characters over the secret: these 14 digits give 9 pieces, and the 24
    // characters of the token above give 19. Adding to i avoids a subtraction from the unsigned
    // size.
    for (std::size_t i = 0; i + 6 <= number_token.size(); ++i) {
        EXPECT_EQ(log.find(number_token.substr(i, 6)), std::string::npos) << log;
    }
}

TEST(ServerTls, WssWithAPinnedTestCertificate) {
    if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    TempDir dir;
    const auto files = make_self_signed_cert(dir.path());
    ASSERT_TRUE(files);
    const auto cert = files->cert.string();
    const auto key = files->key.string();
    ServerProcess server({"--cert", cert, "--key", key, "--max-sessions", "1"});
    ASSERT_TRUE(server.ready()) << server.log();
    EXPECT_EQ(server.url().rfind("wss://127.0.0.1:", 0), 0u) << server.url();

    // The certificate is self-signed, so the same file serves as the authority that the client
    // checks it against.
    EXPECT_EQ(expect_good_session(probe({"stream", server.url(), kGoforwardRaw, "--ca-file", cert})), kGoforwardText);
    // Not pinned: the client refuses the certificate.
    auto unpinned = probe({"stream", server.url(), kGoforwardRaw});
    EXPECT_EQ(unpinned.exit_code, 1) << describe(unpinned);
    EXPECT_NE(unpinned.out.find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << describe(unpinned);
    // Plain ws against the TLS port fails cleanly.
    auto plain_url = server.url();
    plain_url.replace(0, 3, "ws");
    EXPECT_EQ(probe({"stream", plain_url, kGoforwardRaw}).exit_code, 1);

    if (have_transcribe()) {
        std::ifstream in(kGoforwardRaw, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto wav = (dir.path() / "goforward.wav").string();
        write_wav(wav, raw);
        auto r = transcribe(dir, {"--url", server.url(), "--ca-file", cert, "--language", "en-US"}, wav);
        EXPECT_NE(expect_good_transcribe(r).find(kGoforwardText), std::string::npos);
    }
    expect_clean_exit(server);
}

TEST(ServerStop, OpenSessionsAreToldAndClosedOnSigterm) {
    ServerProcess server({"--max-sessions", "1"});
    ASSERT_TRUE(server.ready()) << server.log();
    auto hold = std::async(std::launch::async, [&] { return probe({"hold", server.url(), "30"}); });
    ASSERT_TRUE(wait_until([&] { return server.log().find("started (language") != std::string::npos; }, 20s))
        << server.log();
    // A connection that never upgrades, too; it says when it is connected.
    TempDir marks;
    const auto connected = marks.path() / "connected";
    // The script creates its marker file once connected, then blocks in recv until the server
    // closes the connection. An orderly close lets it print and exit with 0; a reset would raise
    // an exception and exit with 1, and no close at all would run into the 30 seconds.
    auto idle = std::async(std::launch::async, [&] {
        return run_process({"/usr/bin/python3", "-c",
                            "import socket,sys,time\n"
                            "s=socket.create_connection(('127.0.0.1'," +
                                std::to_string(std::stoi(server.url().substr(server.url().rfind(':') + 1))) +
                                "))\n"
                                "open(sys.argv[1],'w').close()\n"
                                "print(repr(s.recv(100)))\n",
                            connected.string()},
                           30s);
    });
    // Without this wait the signal could arrive before the connection exists.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(connected); }, 20s));
    const auto t0 = std::chrono::steady_clock::now();
    expect_clean_exit(server);
    // A limit below the 20 seconds that stop() allows, so a slow stop fails even when the server
    // did not have to be killed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    auto h = hold.get();
    expect_refused(h, "server is shutting down");
    EXPECT_EQ(close_code(h), 1000) << describe(h);
    auto i = idle.get();
    EXPECT_EQ(i.exit_code, 0) << describe(i);
}

TEST(ServerStop, SigtermDuringALongDecodeExitsCleanly) {
    if (!std::filesystem::exists(kGoforwardRaw)) GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    // 1 MiB holds 524288 samples, about 32.8 seconds at 16 kHz. 8 MiB make about 262 seconds,
    // which stays under the default audio limit of 300, so that limit does not end the session
    // first.
    const struct {
        const char* name;
        const char* mib;       // audio sent in 1 MiB messages (32 s each)
        const char* decoding;  // the log line that shows the decode under way
    } cases[] = {
        // Minutes of audio queued for the recogniser.
        {"while feeding", "8", "partial: "},
        // The final decode of half a minute of audio.
        {"while finishing", "1", "end of audio, finishing the utterance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server({"--max-sessions", "1"});
        ASSERT_TRUE(server.ready()) << server.log();
        auto client = std::async(std::launch::async, [&] {
            return probe({"bulk", server.url(), kGoforwardRaw, c.mib}, 600s);
        });
        // The signal must arrive while the decoder is busy, and the log line named in the case
        // shows that this point has been reached. The long timeout allows for a slow decode.
        ASSERT_TRUE(wait_until([&] { return server.log().find(c.decoding) != std::string::npos; }, 300s))
            << server.log();
        expect_clean_exit(server);
        const auto log = server.log();
        EXPECT_NE(log.find("] stopped"), std::string::npos) << log;
        auto r = client.get();
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        const auto msgs = received(r);
        ASSERT_FALSE(msgs.empty()) << describe(r);
        const auto last = msgs.back().value("type", "");
        // The final decode may have ended just before the signal arrived.
        EXPECT_TRUE(last == "error" || last == "final") << describe(r);
        if (last == "error") {
            EXPECT_EQ(msgs.back().value("message", ""), "server is shutting down") << describe(r);
        }
    }
}

// ---- The model from the hub -------------------------------------------------------

// The hub is unreachable, has no such model, or may not be asked (offline), and the
// cache has no copy: the server ends with status 1 soon, naming the model and the
// cache it looked in, and never says that it is ready.
TEST(ServerModel, AModelThatCannotBeFetchedEndsTheServerNamingItAndTheCache) {
    ClosedPort closed;
    TempDir hub_files;  // a hub with no repositories
    ChildProcess empty_hub(
        {"/usr/bin/python3", source_path("tests/server/fake_hub.py"), hub_files.path().string(), kTinyRepo});
    const auto hub_line = empty_hub.wait_for_line("PORT ", 30s);
    ASSERT_TRUE(hub_line) << empty_hub.err();
    const struct {
        const char* name;
        std::string endpoint;
        bool offline;
    } cases[] = {
        {"nothing listens", "http://127.0.0.1:" + std::to_string(closed.port()), false},
        {"the hub has no such model", "http://127.0.0.1:" + hub_line->substr(5), false},
        {"offline", "http://127.0.0.1:" + hub_line->substr(5), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir cache;
        std::vector<std::string> argv{build_path("sotto-server"), "--port", "0"};
        for (const auto& a : whisper_tiny_args()) argv.push_back(a);
        const auto t0 = std::chrono::steady_clock::now();
        ProcessOptions env{.env = {{"HF_ENDPOINT", c.endpoint}, {"HF_HUB_CACHE", cache.path().string()}}};
        if (c.offline) {
            env.env.emplace("HF_HUB_OFFLINE", "1");
        } else {
            env.unset.push_back("HF_HUB_OFFLINE");
        }
        auto r = run_process(argv, 60s * SOTTO_TEST_SLOWDOWN, env);
        std::printf("%s: ended after %.2f s\n", c.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_FALSE(r.timed_out) << describe(r);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.out, "") << describe(r);
        EXPECT_NE(r.err.find("ERROR sotto::server] Failed to download the speech model " + kTinyRepo +
                             " into the cache " + cache.path().string()),
                  std::string::npos)
            << describe(r);
    }
}

// The cached model needs no hub (its endpoint refuses here): offline by its id, or
// its snapshot folder given as the model, loaded as it is without a look at the hub.
TEST(ServerModel, TheCachedModelIsServedWithoutTheHub) {
    std::string why;
    const auto snapshot = tiny_snapshot(why);
    ASSERT_TRUE(snapshot) << why;
    ClosedPort closed;
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port());
    const struct {
        const char* name;
        std::string model;
        std::map<std::string, std::string> env;
        std::string logged;  // what the log says about where the model came from
    } cases[] = {
        {"offline", kTinyRepo, {{"HF_HUB_OFFLINE", "1"}, {"HF_ENDPOINT", refused}}, "(offline: the cache only)"},
        {"a folder",
         snapshot->string(),
         {{"HF_ENDPOINT", refused}},
         "loading the Whisper model from " + snapshot->string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server({"--engine", "whisper", "--model", c.model, "--threads", "2", "--max-sessions", "1"},
                             c.env);
        if (!server.ready() && !engine_missing(server).empty()) {
            GTEST_SKIP() << engine_missing(server);
        }
        ASSERT_TRUE(server.ready()) << server.log();
        EXPECT_NE(server.log().find(c.logged), std::string::npos) << server.log();
        if (c.model != kTinyRepo) {
            EXPECT_EQ(server.log().find("fetching"), std::string::npos) << server.log();
        }
        EXPECT_PRED1(is_goforward, expect_good_session(probe({"stream", server.url(), kGoforwardRaw}), 1));
        expect_clean_exit(server);
    }
}

// A server whose download of whisper-tiny, from a local hub replaying the cached
// snapshot into an empty cache, is held at 40 % of the weights (most of the
// model's bytes) until release() is called.
class HeldDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        snapshot_ = tiny_snapshot(why).value_or("");
        ASSERT_FALSE(snapshot_.empty()) << why;
        hub_ = ChildProcess({"/usr/bin/python3", source_path("tests/server/fake_hub.py"), snapshot_.string(), kTinyRepo,
                             "--hold-at", "0.4", "--release", (dir_.path() / "release").string()});
        const auto hub_line = hub_.wait_for_line("PORT ", 30s);
        ASSERT_TRUE(hub_line) << hub_.err();
        std::vector<std::string> argv{build_path("sotto-server"), "--port", "0", "--max-sessions", "1"};
        for (const auto& a : whisper_tiny_args()) argv.push_back(a);
        server_ = ChildProcess(argv, {.env = {{"HF_ENDPOINT", "http://127.0.0.1:" + hub_line->substr(5)},
                                              {"HF_HUB_CACHE", cache().string()},
                                              {"SPDLOG_LEVEL", "debug"}},
                                      .unset = {"HF_HUB_OFFLINE"}});
        const std::string listening = "INFO  sotto::server] listening on ";
        ASSERT_TRUE(wait_until([&] { return server_.err().find(listening) != std::string::npos; }, 60s))
            << server_.err();
        const auto log = server_.err();
        const auto begin = log.find(listening) + listening.size();
        url_ = log.substr(begin, log.find(' ', begin) - begin);
        health_url_ = "http" + url_.substr(2) + "healthz";
        ASSERT_TRUE(wait_until(
            [&] {
                health_ = get_json(health_url_);
                return health_.second.is_object() && health_.second.value("progress", 0.0) >= 0.3;
            },
            120s * SOTTO_TEST_SLOWDOWN))
            << health_.second.dump() << "\n"
            << server_.err();
    }
    void release() { std::ofstream(dir_.path() / "release").close(); }
    std::filesystem::path cache() const { return dir_.path() / "cache"; }

    TempDir dir_;
    std::filesystem::path snapshot_;
    ChildProcess hub_;
    ChildProcess server_;
    std::string url_;
    std::string health_url_;
    std::pair<int, json> health_;  // the first answer that showed the held download
};

// The server listens meanwhile, its health check says how far the download has
// come, and a session is told to come back; once the rest has come the model is
// served.
TEST_F(HeldDownloadTest, HealthCheckShowsTheProgressAndSessionsAreRefusedUntilTheModelIsIn) {
    EXPECT_EQ(health_.first, 503);
    EXPECT_EQ(health_.second.value("status", ""), "starting");
    EXPECT_EQ(health_.second.value("state", ""), "downloading");
    EXPECT_EQ(health_.second.value("free_decoders", -1), 0);
    EXPECT_EQ(health_.second.value("decoders", -1), 1);
    EXPECT_LT(health_.second.value("progress", 1.0), 0.5);
    EXPECT_NE(server_.err().find("downloading " + kTinyRepo + ": 30% of"), std::string::npos) << server_.err();
    const auto refused = probe({"stream", url_, kGoforwardRaw});
    expect_refused(refused, "the speech model is still downloading (3");
    EXPECT_EQ(server_.out(), "");

    release();
    const auto ready = server_.wait_for_line("sotto-server listening on ", 300s * SOTTO_TEST_SLOWDOWN);
    EXPECT_NE(server_.err().find("speech model " + kTinyRepo + " is in " +
                                 (cache() / "models--openai--whisper-tiny").string()),
              std::string::npos)
        << server_.err();
    EXPECT_TRUE(std::filesystem::is_regular_file(cache() / "models--openai--whisper-tiny" / "snapshots" /
                                                 snapshot_.filename() / "model.safetensors"));
    if (!ready) {
        server_.stop();
        if (server_.err().find(": not built yet") != std::string::npos)
            GTEST_SKIP() << "the Whisper engine is not built yet";
        FAIL() << server_.err();
    }
    EXPECT_EQ(*ready, "sotto-server listening on " + url_);
    health_ = get_json(health_url_);
    EXPECT_EQ(health_.first, 200) << health_.second.dump();
    EXPECT_EQ(health_.second.value("state", ""), "ready");
    EXPECT_EQ(health_.second.value("progress", 0.0), 1.0);
    EXPECT_PRED1(is_goforward, expect_good_session(probe({"stream", url_, kGoforwardRaw}), 1));
    server_.stop(20s);
    EXPECT_EQ(server_.exit_code(), 0) << server_.err();
}

// A stop asked for while the model downloads ends the download and the server at
// once, as a stop and not as a failure; the partial download is kept for resuming.
TEST_F(HeldDownloadTest, SigtermDuringTheDownloadStopsTheServerCleanly) {
    server_.stop(20s);
    EXPECT_EQ(server_.exit_code(), 0) << server_.err();
    EXPECT_NE(server_.err().find("received SIGTERM, stopping"), std::string::npos) << server_.err();
    EXPECT_EQ(server_.err().find("ERROR"), std::string::npos) << server_.err();
    EXPECT_EQ(server_.out(), "");
    bool partial = false;
    for (const auto& f : std::filesystem::directory_iterator(cache() / "models--openai--whisper-tiny" / "blobs")) {
        partial = partial || f.path().extension() == ".incomplete";
    }
    EXPECT_TRUE(partial) << "no partial blob kept";
}

}  // namespace
}  // namespace sotto::test

// The WebSocket client connection against real peers, on the two-worker runtime.

#include "net/ws_client.hpp"

#include <future>
#include <optional>

#include <netinet/in.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/runtime.hpp"
#include "peers/process.hpp"

namespace sotto::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs `make()` as a runtime task (on its own strand) and waits (bounded) for its
// result. Nothing, with the failure recorded, when the task has not finished in
// time: shutting the runtime down then cancels it.
template <class T, class F>
std::optional<T> on_runtime(F make) {
    // Each call builds its own runtime and shuts it down on both ways out, so no task or
    // connection carries over from one exchange to the next.
    Runtime rt;
    // Shared between this function and the task: after a time-out this function returns while the
    // task may still hold the promise. Because this copy stays alive too, a task that ends without
    // calling set_value does not break the promise; the wait below simply runs its full 30 s.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    rt.spawn("net-test", [make, done]() -> asio::awaitable<void> {
        // An asio awaitable is lazy, so make() only builds the coroutine here and its body runs at
        // the co_await. If make is a coroutine lambda, its captures live in the lambda object and
        // not in the coroutine, so that object must outlive the exchange.
        auto exchange = make();
        done->set_value(co_await std::move(exchange));
    });
    // This is the outer bound. The time-outs inside an exchange have to stay well under it, or the
    // test reports this general failure instead of the status it wants to check.
    if (result.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the exchange did not end within 30 s";
        rt.shutdown();
        return std::nullopt;
    }
    T value = result.get();
    rt.shutdown();
    return value;
}

// A ws_peer.py with one behaviour; nullptr (with the failure recorded) when it did not start.
std::unique_ptr<sotto::test::PeerProcess> peer(const std::string& behaviour) {
    std::string error;
    auto p = sotto::test::PeerProcess::start("ws_peer.py", {"--behaviour", behaviour}, &error);
    if (!p) ADD_FAILURE() << "ws_peer.py did not start: " << error;
    return p;
}

// The path is appended straight after the port, so it has to begin with / or ?, and the whole must
// parse because the result is dereferenced without a check.
WsUrl url_for(int port, const std::string& path = "/x?y=1") {
    return *parse_ws_url(fmt::format("ws://127.0.0.1:{}{}", port, path));
}

TEST(WsUrl, Parses) {
    struct Case {
        const char* text;
        bool tls;
        const char* host;
        std::uint16_t port;
        const char* target;
        const char* host_header;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:8848/", false, "127.0.0.1", 8848, "/", "127.0.0.1:8848"},
        {"ws://Example.COM", false, "example.com", 80, "/", "example.com"},
        {"wss://h.example/api/v3?x=1&y=2", true, "h.example", 443, "/api/v3?x=1&y=2", "h.example"},
        {"WSS://h:443/p", true, "h", 443, "/p", "h"},
        {"ws://[::1]:9000/a", false, "::1", 9000, "/a", "[::1]:9000"},
        {"ws://h?q", false, "h", 80, "/?q", "h"},
        {"ws://h:/p%20q", false, "h", 80, "/p%20q", "h"},
        {"wss://ex%41mple.org:8443", true, "example.org", 8443, "/", "example.org:8443"},
    };
    for (const auto& c : cases) {
        auto u = parse_ws_url(c.text);
        ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().full();
        EXPECT_EQ(u->text, c.text);
        EXPECT_EQ(u->tls, c.tls) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port, c.port) << c.text;
        EXPECT_EQ(u->target, c.target) << c.text;
        EXPECT_EQ(u->host_header, c.host_header) << c.text;
    }
    const std::pair<const char*, const char*> bad[] = {
        {"http://h/", "URL scheme not supported"},
        {"h:80", "relative URL without a base"},
        {"ws://", "empty host"},
        {"ws://:80/", "empty host"},
        {"ws://h:0/", "invalid port number"},
        {"ws://h:65536/", "invalid port number"},
        {"ws://h:99999/", "invalid port number"},
        {"ws://h:8a/", "invalid port number"},
        {"ws://u:p@h/", "credentials in the URL are not supported"},
        {"ws://h/#f", "URL fragments are not allowed"},
        {"ws://[::1/", "invalid IPv6 address"},
        {"ws://h h/", "invalid domain character"},
        {"ws://h/a b", "invalid character in the URL path"},
        {"ws://h/?a=<b>", "invalid character in the URL path"},
        {"ws://[v1.x]/", "invalid IPv6 address"},
        {"ws://h%0a/", "invalid domain character"},
    };
    for (const auto& [text, message] : bad) {
        auto u = parse_ws_url(text);
        ASSERT_FALSE(u.ok()) << text;
        EXPECT_EQ(u.error().full(), message) << text;
    }
}

// Ping, pong and binary payloads print as decimal byte values, so "hi" gives 104, 105. A close
// with code 0 means that no code was given and prints None, while 1000 prints the code and the
// quoted reason. Text is quoted with its quotes and line breaks escaped.
TEST(WsMessage, DebugForm) {
    EXPECT_EQ(debug_string(Message{MessageKind::Ping, "hi", 0}), "Ping([104, 105])");
    EXPECT_EQ(debug_string(Message{MessageKind::Pong, "", 0}), "Pong([])");
    EXPECT_EQ(debug_string(Message{MessageKind::Close, "", 0}), "Close(None)");
    EXPECT_EQ(debug_string(Message{MessageKind::Close, "bye", 1000}), R"(Close(1000, "bye"))");
    EXPECT_EQ(debug_string(Message::text("a\"b\n")), R"(Text("a\"b\n"))");
    // Forty bytes are enough to be cut short, so only the two ends of the output are checked. The
    // 12 characters compared here are exactly Binary([1, 1 and the next check covers the closing
    // mark.
    EXPECT_EQ(debug_string(Message::binary(std::string(40, '\x01'))).substr(0, 12), "Binary([1, 1");
    EXPECT_THAT(debug_string(Message::binary(std::string(40, '\x01'))), ::testing::EndsWith(", ..])"));
}

TEST(ServerText, ControlCharactersAreEscaped) {
    // C0 controls, DEL and the C1 range are escaped. U+009F is the last of C1, so U+00A0 right
    // after it passes unchanged. A byte that is not valid UTF-8 becomes U+FFFD. A backslash is not
    // doubled, so the output cannot be turned back into the input without ambiguity. The NUL case
    // passes its length, 7, because a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, 中文 and ✓", "plain text, 中文 and ✓"},
        {"a\nb\rc\td", R"(a\nb\rc\td)"},
        {"\x1b[2J\x7f", R"(\u{1b}[2J\u{7f})"},
        {std::string("nul\0end", 7), R"(nul\u{0}end)"},
        {"c1 \u0085 \u009f, not \u00a0", "c1 \\u{85} \\u{9f}, not \u00a0"},
        {"bad \xff byte", "bad \ufffd byte"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_server_text(in), out) << in;
}

TEST(WsHeaders, Validation) {
    EXPECT_TRUE(validate_header_value("").ok());
    EXPECT_TRUE(validate_header_value("abc\tdef 中文").ok());
    // A line break inside a value would end the header and begin another one in the request, so it
    // is refused, as is a NUL. Tabs and text outside ASCII are allowed in the checks above.
    EXPECT_FALSE(validate_header_value("a\r\nX-Evil: 1").ok());
    EXPECT_FALSE(validate_header_value(std::string("a\0b", 3)).ok());
    EXPECT_TRUE(validate_header_name("X-Api-App-Key").ok());
    EXPECT_FALSE(validate_header_name("").ok());
    EXPECT_FALSE(validate_header_name("X Api").ok());
}

// Carries plain results out of the coroutine, because the connection itself is gone by the time
// the test looks at them. The callbacks also use error for their own send or close failures and
// messages for short notes, so what these fields hold depends on the test.
struct Exchange {
    ConnectFailure failure = ConnectFailure::None;
    std::string error;
    UpgradeResponse response;
    std::vector<Message> messages;
    std::vector<ReadResult::Status> tail;  // statuses after the messages
};

// Connects to a fresh ws_peer.py of the given behaviour, records how the connection
// went (failure, error, the upgrade response) and, once it is open, runs
// `exchange(connection, out, port)` on it: all on a runtime, bounded (on_runtime).
template <class F>
std::optional<Exchange> exchange_with(const std::string& behaviour, const ConnectOptions& options, F exchange) {
    // The peer process is owned here and on_runtime blocks, so the peer outlives the whole
    // exchange. Only its port number goes into the task.
    auto p = peer(behaviour);
    if (!p) return std::nullopt;
    const int port = p->port();
    return on_runtime<Exchange>([port, options, exchange]() -> asio::awaitable<Exchange> {
        Exchange out;
        auto connecting = WsConnection::connect(url_for(port), options);
        auto c = co_await std::move(connecting);
        out.failure = c.failure;
        out.error = c.error ? c.error->full() : "";
        // The response sits in a different place depending on the outcome: an open connection
        // keeps its own, and a failed connect returns it in the result. Without an HTTP answer its
        // status stays 0.
        out.response = c.ok() ? c.connection.upgrade_response() : c.response;
        if (!c.ok()) co_return out;
        // The callback gets references to c.connection and out. Both live in this coroutine's
        // frame, which stays in place until the callback's coroutine has been awaited to its end.
        auto exchanging = exchange(c.connection, out, port);
        co_await std::move(exchanging);
        co_return out;
    });
}

TEST(WsClient, SendsOrderedHeadersAndExposesTheUpgradeResponse) {
    ConnectOptions o;
    o.headers = {{"X-Api-Resource-Id", "r"}, {"X-Api-App-Key", "app"}, {"X-Api-Access-Key", ""}};
    // (Built out here: g++ 12 rejects braced initializer lists inside coroutines.)
    const std::vector<std::uint8_t> payload{0, 1, 2, 255};
    const auto ex =
        exchange_with("echo", o, [payload](const WsConnection& conn, Exchange& out, int) -> asio::awaitable<void> {
            // The echo peer's first message is a JSON list of the request headers it received. It
            // has to be read before the echoes, which would otherwise be off by one.
            auto header_list = conn.read();
            out.messages.push_back((co_await std::move(header_list)).message);
            auto hello = conn.send_text(std::string("hello"));
            (void)co_await std::move(hello);
            auto binary = conn.send_binary(payload);
            (void)co_await std::move(binary);
            auto ping_me = conn.send_text(std::string("ping-me"));
            (void)co_await std::move(ping_me);
            // Three messages were sent but four come back, since ping-me produces a ping and then
            // the text after-ping. With the header list before them and the close frame after
            // them, that makes the six messages checked below.
            for (int i = 0; i < 4; ++i) {
                auto reading = conn.read();
                out.messages.push_back((co_await std::move(reading)).message);
            }
            auto close_me = conn.send_text(std::string("close-me"));
            (void)co_await std::move(close_me);
            auto close_frame = conn.read();
            out.messages.push_back((co_await std::move(close_frame)).message);
            // The close frame is delivered once as a message. Only the read after it reports
            // Ended.
            auto after_close = conn.read();
            out.tail.push_back((co_await std::move(after_close)).status);
        });
    ASSERT_TRUE(ex);
    ASSERT_EQ(ex->failure, ConnectFailure::None);
    EXPECT_EQ(ex->response.status, 101u);
    EXPECT_EQ(ex->response.status_text(), "101 Switching Protocols");
    EXPECT_EQ(ex->response.header("x-tt-logid"), "logid-123");
    ASSERT_EQ(ex->messages.size(), 6u);
    // The custom headers arrive in the order given, after the standard ones.
    std::vector<std::string> custom;
    // Each entry is a name and value pair. rfind with position 0 matches only at the start of the
    // name, so the standard upgrade headers are skipped and the order of the custom ones is kept.
    for (const auto& h : nlohmann::json::parse(ex->messages[0].data)) {
        const std::string name = h[0];
        if (name.rfind("X-Api-", 0) == 0) custom.push_back(name + "=" + h[1].get<std::string>());
    }
    EXPECT_THAT(custom, ElementsAre("X-Api-Resource-Id=r", "X-Api-App-Key=app", "X-Api-Access-Key="));
    EXPECT_EQ(ex->messages[1], Message::text("hello"));
    // The length is given because the data begins with a NUL, which would make a plain literal an
    // empty string.
    EXPECT_EQ(ex->messages[2], Message::binary(std::string("\x00\x01\x02\xff", 4)));
    // A ping is reported (and answered), and the connection goes on.
    EXPECT_EQ(ex->messages[3], (Message{MessageKind::Ping, "p", 0}));
    EXPECT_EQ(ex->messages[4], Message::text("after-ping"));
    EXPECT_EQ(ex->messages[5], (Message{MessageKind::Close, "bye", 4000}));
    EXPECT_THAT(ex->tail, ElementsAre(ReadResult::Status::Ended));
}

TEST(WsClient, RejectionCarriesStatusHeadersAndBody) {
    // exchange_with runs this callback only on an open connection, so reaching it is itself the
    // failure. The co_return is what makes the lambda a coroutine.
    const auto ex = exchange_with("reject", {}, [](const WsConnection&, Exchange&, int) -> asio::awaitable<void> {
        ADD_FAILURE() << "the upgrade was accepted";
        co_return;
    });
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->failure, ConnectFailure::Rejected);
    EXPECT_EQ(ex->error, "HTTP error: 403 Forbidden");
    EXPECT_EQ(ex->response.status, 403u);
    EXPECT_EQ(ex->response.status_text(), "403 Forbidden");
    EXPECT_EQ(ex->response.header("X-Tt-Logid"), "logid-403");
    EXPECT_EQ(ex->response.body, "forbidden: bad key ✗");
}

TEST(WsClient, ConnectFailuresAreClassified) {
    struct Case {
        std::string url;
        ConnectOptions options;
        ConnectFailure failure;
        std::string error;
    };
    std::string error;
    auto silent = sotto::test::PeerProcess::start("selfhost_peer.py", {"--behaviour", "tcp_silent"}, &error);
    ASSERT_TRUE(silent) << error;
    ConnectOptions bad_header;
    bad_header.headers = {{"X-Api-Access-Key", "line\r\nbreak"}};
    ConnectOptions short_bound;
    short_bound.timeout = 300ms;
    const sotto::test::ClosedPort closed_port;
    const int closed = closed_port.port();
    // The first two cases use the same closed port. The bad header is reported instead of the
    // refusal, which shows that headers are checked before any connection is made. The third peer
    // never completes the handshake, so only the 300 ms bound ends it. Names under .invalid are
    // reserved and do not resolve.
    std::vector<Case> cases = {
        {fmt::format("ws://127.0.0.1:{}/", closed), bad_header, ConnectFailure::InvalidHeader,
         "invalid value for header X-Api-Access-Key: failed to parse header value"},
        {fmt::format("ws://127.0.0.1:{}/", closed), {}, ConnectFailure::Other, "Connection refused"},
        {fmt::format("ws://127.0.0.1:{}/", silent->port()), short_bound, ConnectFailure::TimedOut,
         "connection timed out after 300ms"},
        {"ws://no-such-host.invalid/", {}, ConnectFailure::Other, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The case is captured by copy because a task that overruns its bound can outlast this
        // loop step. exchange_with does not fit here: it would start a ws_peer.py and connect to
        // that instead of to the case's own URL.
        const auto ex = on_runtime<Exchange>([c]() -> asio::awaitable<Exchange> {
            Exchange out;
            auto connecting = WsConnection::connect(*parse_ws_url(c.url), c.options);
            auto r = co_await std::move(connecting);
            out.failure = r.failure;
            out.error = r.error ? r.error->full() : "";
            out.response = r.response;
            co_return out;
        });
        ASSERT_TRUE(ex);
        EXPECT_EQ(ex->failure, c.failure);
        // The resolver's wording differs between systems, so the unresolvable host leaves its
        // expected text out and is only required to give some message.
        if (!c.error.empty()) {
            EXPECT_EQ(ex->error, c.error);
        }
        EXPECT_FALSE(ex->error.empty());
        // No case gets as far as an HTTP answer, so the status must still be 0. This is what sets
        // these failures apart from a rejection.
        EXPECT_EQ(ex->response.status, 0u);
    }
}

TEST(WsClient, ReadTimeOutLeavesTheConnectionUsable) {
    const auto ex =
        exchange_with("echo", {}, [](const WsConnection& conn, Exchange& out, int) -> asio::awaitable<void> {
            auto header_list = conn.read();
            (void)co_await std::move(header_list);
            // The header list was read first on purpose: left waiting, it would satisfy this read
            // at once and nothing would time out.
            auto short_read = conn.read(100ms);
            out.tail.push_back((co_await std::move(short_read)).status);
            auto again = conn.send_text(std::string("again"));
            (void)co_await std::move(again);
            // The echo coming back whole shows that the abandoned read neither closed the
            // connection nor swallowed the next message.
            auto echo = conn.read(5s);
            out.messages.push_back((co_await std::move(echo)).message);
            // Our own close: the peer answers, the next read reports the end.
            auto closing = conn.close();
            auto st = co_await std::move(closing);
            out.error = st.ok() ? "" : st.error().full();
            auto after_close = conn.read();
            out.tail.push_back((co_await std::move(after_close)).status);
        });
    ASSERT_TRUE(ex);
    EXPECT_THAT(ex->tail, ElementsAre(ReadResult::Status::TimedOut, ReadResult::Status::Ended));
    EXPECT_THAT(ex->messages, ElementsAre(Message::text("again")));
    EXPECT_EQ(ex->error, "");
}

TEST(WsClient, SendToAPeerThatStopsReadingTimesOutAndDropsTheConnection) {
    ConnectOptions o;
    o.send_timeout = 300ms;
    // One message is 1 MiB, so the loop below offers up to 256 MiB to a peer that does not read.
    // Once the buffers are full, a send cannot finish and its 300 ms bound takes effect.
    const std::vector<std::uint8_t> big(1 << 20, 0x5a);
    const auto ex =
        exchange_with("deaf", o, [big](const WsConnection& conn, Exchange& out, int) -> asio::awaitable<void> {
            out.messages.push_back(Message::text(conn.send_timed_out() ? "timed out" : "open"));
            // Far more than the socket buffers hold.
            for (int i = 0; i < 256; ++i) {
                auto sending = conn.send_binary(big);
                auto st = co_await std::move(sending);
                // Which send fails depends on the buffer sizes, so the loop stops at the first
                // failure. If all 256 were accepted, the error would stay empty and the check on
                // its text would fail.
                if (!st) {
                    out.error = st.error().full();
                    break;
                }
            }
            out.messages.push_back(Message::text(conn.send_timed_out() ? "timed out" : "open"));
            // After a send has timed out, part of a frame may already be on the wire, so the
            // stream cannot be continued. Reads therefore report Ended and a further send fails
            // with its own message, different from that of the send that timed out.
            auto after_drop = conn.read();
            out.tail.push_back((co_await std::move(after_drop)).status);
            auto more = conn.send_text(std::string("more"));
            auto again = co_await std::move(more);
            out.messages.push_back(Message::text(again ? "sent" : again.error().full()));
        });
    ASSERT_TRUE(ex);
    ASSERT_EQ(ex->failure, ConnectFailure::None);
    EXPECT_EQ(ex->error, "send timed out after 300ms");
    EXPECT_THAT(ex->messages,
                ElementsAre(Message::text("open"), Message::text("timed out"), Message::text("connection dropped")));
    EXPECT_THAT(ex->tail, ElementsAre(ReadResult::Status::Ended));
    // Checks the default bound as well, since the test itself replaces it with 300 ms.
    EXPECT_EQ(ConnectOptions{}.send_timeout, 10s);
}

// The end message right after the last audio, or a close after it, goes out at
// once rather than after the server's delayed acknowledgement (about 40 ms).
TEST(WsClient, SendsEachMessageWithoutWaitingForAnAcknowledgement) {
    const auto ex =
        exchange_with("echo", {}, [](const WsConnection&, Exchange& out, int port) -> asio::awaitable<void> {
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.sin_port = htons(static_cast<std::uint16_t>(port));
            // The socket is looked up from outside, by process and peer address, so this must run
            // inside the exchange while the connection is still open. The result has three
            // outcomes: no such connection, the option off, or the option on, and only the last
            // leaves error empty.
            const auto no_delay = sotto::test::tcp_no_delay(getpid(), peer);
            out.error = !no_delay ? "no connection to the peer found" : *no_delay ? "" : "Nagle's algorithm is on";
            co_return;
        });
    ASSERT_TRUE(ex);
    ASSERT_EQ(ex->failure, ConnectFailure::None);
    EXPECT_EQ(ex->error, "");
}

}  // namespace
}  // namespace sotto::net

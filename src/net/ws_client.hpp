#pragma once
// A WebSocket client connection, plain ("ws://") or over TLS ("wss://"), behind a
// small interface. The implementation (Boost.Beast) lives in one source file; this
// header pulls in no networking headers.
//
// Threading: a connection is bound to the executor of the coroutine that connects
// it (with the runtime, that coroutine's strand). Every operation on it must be
// awaited from coroutines running on that same executor. At most one read and one
// write (send or close) may be in progress at a time; a read and a write may run
// concurrently (a reader task next to a sender task).
//
// Ownership: WsConnection is a cheap handle; copies share one connection (for
// example a reader's half and a sender's half). When the last handle is dropped the
// socket is closed at once and any operation still in progress ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace sotto::net {

// ---- URL ----------------------------------------------------------------------------

struct WsUrl {
    std::string text;  // the URL as given
    bool tls = false;  // scheme "wss" (any letter case)
    std::string host;  // without brackets for IPv6 literals
    std::uint16_t port = 0;
    std::string target;       // path plus "?query"; "/" when the URL has no path
    std::string host_header;  // value of the Host header: host, plus ":port" when explicit and not default
};

// Parses "ws://host[:port][/path][?query]" or "wss://...". The error's message is
// the reason (for example "URL scheme not supported", "empty host", "invalid port").
Result<WsUrl> parse_ws_url(std::string_view url);

// ---- server text -----------------------------------------------------------------------

// Text a server sent, made safe for a log record or an error message: invalid UTF-8
// replaced, control characters (C0, DEL, C1) written as escapes ("\n", "\r", "\t",
// "\u{1b}"), so a hostile server cannot start a forged record or steer a terminal.
std::string escape_server_text(std::string_view text);

// ---- TLS ------------------------------------------------------------------------------

// A TLS client configuration: the system's trusted roots, optionally extra roots,
// peer verification on. Copies share one configuration. Every connection made with
// it sends the URL's host name as SNI (not for IP literals) and checks the
// certificate against it (names and IP addresses).
class TlsContext {
public:
    // System roots only. The error's message is the TLS library's text.
    static Result<TlsContext> create();
    // Adds every certificate in `pem` (PEM text, CRLF or LF) as trusted. A chain
    // may end at any of them, so a pinned leaf or intermediate of a private
    // authority works without its root. An empty text adds nothing. The error's
    // message is the TLS library's text.
    Status add_root_pem(std::string_view pem);

    struct Impl;
    std::shared_ptr<Impl> impl;
};

// ---- headers and the upgrade response ----------------------------------------------------

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

// A valid field value: no CR, LF, NUL or other control character except tab (an
// empty value is valid). The error names no value (values may be secrets).
Status validate_header_value(std::string_view value);
// A valid field name: one or more token characters.
Status validate_header_name(std::string_view name);

struct UpgradeResponse {
    unsigned status = 0;          // 0: no HTTP reply was received
    std::string reason;           // reason phrase as sent by the server
    std::vector<Header> headers;  // in the order received
    std::string body;             // raw bytes (an HTTP rejection usually has one)

    // First header with this name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // Number and standard reason phrase, e.g. "101 Switching Protocols", "401 Unauthorized",
    // "499 <unknown status code>".
    std::string status_text() const;
};

// ---- messages ---------------------------------------------------------------------------

enum class MessageKind { Text, Binary, Ping, Pong, Close };

struct Message {
    MessageKind kind = MessageKind::Text;
    std::string data;              // text, binary bytes, ping/pong payload, or close reason
    std::uint16_t close_code = 0;  // Close only; 0 when the frame carried no code

    static Message text(std::string s) { return {MessageKind::Text, std::move(s), 0}; }
    static Message binary(std::string s) { return {MessageKind::Binary, std::move(s), 0}; }
    friend bool operator==(const Message&, const Message&) = default;
};

// Debug form for logs and errors: Text("..."), Binary([1, 2, 3]), Ping([]), Pong([]),
// Close(None), Close(1000, "bye"). Long payloads are cut off with ", ..".
std::string debug_string(const Message& m);

struct ReadResult {
    enum class Status {
        Message,   // `message` holds the next message (ping, pong and the peer's close included)
        Ended,     // nothing more will arrive: the closing handshake is over or the connection was dropped
        Failed,    // receive error; `error` holds it (`eof` tells whether the peer just hung up)
        TimedOut,  // nothing arrived within the time-out; the connection is still usable
    };
    Status status = Status::Ended;
    Message message;
    std::optional<Error> error;
    // Failed because the peer ended the TCP stream without a close frame; the error
    // then reads "end of stream" on ws and wss alike.
    bool eof = false;
};

// ---- connecting --------------------------------------------------------------------------

struct ConnectOptions {
    // Added to the upgrade request in this order. Names and values are validated
    // before anything is sent.
    std::vector<Header> headers;
    // Bound of the whole connect: DNS, TCP, TLS and the upgrade.
    std::chrono::milliseconds timeout{5000};
    // Bound of the closing handshake started by close().
    std::chrono::milliseconds close_timeout{2000};
    // Bound of each send. A send that runs out of time (a peer that stopped reading,
    // a half-open connection) drops the connection and fails with "send timed out
    // after 10s". Zero: no bound.
    std::chrono::milliseconds send_timeout{10000};
    // For wss:// URLs; when absent a context with the system's roots is created.
    std::optional<TlsContext> tls;
};

enum class ConnectFailure {
    None,
    InvalidHeader,  // a header name or value is not valid; nothing was sent
    Tls,            // the default TLS context could not be created
    TimedOut,       // the bound ran out (DNS included)
    Rejected,       // the server answered the upgrade with another HTTP status; see `response`
    Other,          // DNS, TCP, TLS or protocol failure
};

class WsConnection;

struct ConnectResult;

class WsConnection {
public:
    WsConnection();  // not connected
    ~WsConnection();
    WsConnection(const WsConnection&);
    WsConnection& operator=(const WsConnection&);
    WsConnection(WsConnection&&) noexcept;
    WsConnection& operator=(WsConnection&&) noexcept;

    // One attempt: resolve, TCP connect, TLS for wss, WebSocket upgrade.
    static boost::asio::awaitable<ConnectResult> connect(WsUrl url, ConnectOptions options);

    explicit operator bool() const { return static_cast<bool>(owner_); }
    // The server's upgrade response (status 101 and its headers).
    const UpgradeResponse& upgrade_response() const;

    // One message each, bounded by the send_timeout given at connect.
    boost::asio::awaitable<Status> send_text(std::string text) const;
    boost::asio::awaitable<Status> send_binary(std::vector<std::uint8_t> bytes) const;
    // True once a send has run out of time (the connection was dropped then).
    bool send_timed_out() const;

    // The next message. Pings are answered automatically and still reported; the
    // peer's close frame is reported once as a Close message (answered
    // automatically), after which reads report Ended. A zero `timeout` waits for ever.
    // A timed-out read leaves the pending receive running; the next read picks it up.
    boost::asio::awaitable<ReadResult> read(std::chrono::milliseconds timeout = std::chrono::milliseconds{0}) const;

    // Sends a close frame without a status code and waits (bounded by the
    // close_timeout given at connect) for the peer's close frame. A read pending
    // meanwhile ends with the peer's Close message, or with Ended when the close
    // times out.
    boost::asio::awaitable<Status> close() const;

    // Closes the socket at once (no close frame); pending operations end.
    void drop() const;

    struct Owner;

private:
    std::shared_ptr<Owner> owner_;
    friend struct ConnectResult;
    friend class ConnectorAccess;
};

struct ConnectResult {
    WsConnection connection;  // connected on success
    ConnectFailure failure = ConnectFailure::None;
    std::optional<Error> error;  // on failure: the library's error text
    UpgradeResponse response;    // the server's HTTP answer, when there was one

    bool ok() const { return failure == ConnectFailure::None; }
};

}  // namespace sotto::net

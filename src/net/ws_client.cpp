// The WebSocket client over Boost.Beast. All Beast code of the project's WebSocket
// clients is in this one file (it is slow to compile).

#include "net/ws_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/duration_text.hpp"
#include "common/utf8.hpp"

namespace sotto::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Completes with the error code inside a tuple instead of throwing, so the I/O failures below
// arrive as values that the callers unpack with structured bindings.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ASCII case does not matter in URL schemes and header names. The sizes are compared first because
// std::equal with three iterators would read past the end of a shorter `b`.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, hence the cast from a possibly signed
               // char.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The most recent OpenSSL error text, or `fallback`.
std::string openssl_error(std::string_view fallback) {
    // ERR_get_error takes entries from the oldest on, so the loop ends with the newest one and
    // leaves this thread's error queue empty.
    unsigned long last = 0;
    while (unsigned long e = ERR_get_error()) last = e;
    if (last == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// ---- URL ------------------------------------------------------------------------------

namespace {

// Why a URL that is not valid URI syntax was refused: the part that is wrong.
Error syntax_error(std::string_view url) {
    // Needs a URL that contains "://", which parse_ws_url checks before it parses. Without it,
    // npos + 3 would wrap round to 2 and cut the text at the wrong place.
    std::string_view rest = url.substr(url.find("://") + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The authority is parsed again by itself. If it is valid, the blame goes to what follows it,
    // and the path wording also serves for a bad query.
    if (urls::parse_authority(authority)) return Error("invalid character in the URL path");
    if (!authority.empty() && authority.front() == '[') return Error("invalid IPv6 address");
    // The last colon starts the port. In "h:8x" the search from "8" finds "x", so the port is
    // blamed; with no colon, or with digits alone behind it, the domain is blamed.
    const auto colon = authority.rfind(':');
    const bool bad_port = colon != std::string_view::npos &&
                          authority.find_first_not_of("0123456789", colon + 1) != std::string_view::npos;
    return Error(bad_port ? "invalid port number" : "invalid domain character");
}

// The host as connected to and checked against the certificate; an error when it
// names nothing we can connect to.
Result<std::string> host_of(const urls::url_view& u) {
    // IPv6 addresses come back without their brackets, the form that the resolver and the
    // certificate check need; parse_ws_url puts the brackets back for the Host header. The default
    // case takes in the bracketed future-address syntax.
    switch (u.host_type()) {
        case urls::host_type::ipv4:
        case urls::host_type::ipv6: return std::string(u.encoded_host_address());
        case urls::host_type::name: break;
        default: return Error("invalid IPv6 address");
    }
    std::string host = u.host_address();  // percent escapes decoded
    // The check runs on the decoded text, so an escaped separator is caught too: "a%2Fb" becomes
    // "a/b" and is refused. Bytes from 0x7f up are refused as well, so an international name must
    // already be in its ASCII form.
    for (auto& c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f || std::string_view("/\\<>\"^|{}`").find(c) != std::string_view::npos) {
            return Error("invalid domain character");
        }
        c = static_cast<char>(std::tolower(b));
    }
    return host;
}

}  // namespace

// The order of the checks decides which error a URL with several faults gets: syntax, scheme,
// fragment, credentials, host, then port. The views in `u` point into the caller's text, so
// whatever is kept is copied into `out`.
Result<WsUrl> parse_ws_url(std::string_view url) {
    if (url.find("://") == std::string_view::npos) return Error("relative URL without a base");
    const auto parsed = urls::parse_uri(url);
    if (!parsed) return syntax_error(url);
    const urls::url_view& u = *parsed;

    WsUrl out;
    out.text = std::string(url);
    if (iequals(u.scheme(), "wss")) {
        out.tls = true;
    } else if (!iequals(u.scheme(), "ws")) {
        return Error("URL scheme not supported");
    }
    if (u.has_fragment()) return Error("URL fragments are not allowed");
    if (u.has_userinfo()) return Error("credentials in the URL are not supported");
    if (u.encoded_host().empty()) return Error("empty host");
    // Boost.URL 1.81 takes "h:8a/" as port "8" and path "a/".
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
        return Error(u.has_port() ? "invalid port number" : "invalid domain character");
    }
    auto host = host_of(u);
    if (!host) return host.take_error();
    out.host = std::move(*host);

    const std::uint16_t default_port = out.tls ? 443 : 80;
    out.port = default_port;
    // Port text is empty both without a colon and for "h:", and both keep the default port.
    if (!u.port().empty()) {
        // port_number() would wrap large values.
        unsigned long value = 0;
        for (char c : u.port()) {
            if (c < '0' || c > '9') return Error("invalid port number");
            // The limit is tested after each digit, so the value cannot overflow however long the
            // text is: "70000" goes 7, 70, 700, 7000, 70000 and is refused there. Leading zeros
            // are accepted, so "0080" is 80.
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) return Error("invalid port number");
        }
        if (value == 0) return Error("invalid port number");
        out.port = static_cast<std::uint16_t>(value);
    }
    // The request line needs a path, so an empty one becomes "/". Path and query keep their
    // percent escapes: no path with the query "a=1" gives "/?a=1".
    out.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    // The port is named when it differs from the scheme's default: wss on 443 gives "h", wss on 80
    // gives "h:80", and an IPv6 host on 8080 gives "[::1]:8080".
    out.host_header = u.host_type() == urls::host_type::ipv6 ? "[" + out.host + "]" : out.host;
    if (out.port != default_port) out.host_header += fmt::format(":{}", out.port);
    return out;
}

// ---- server text ---------------------------------------------------------------------------

std::string escape_server_text(std::string_view text) {
    const std::string valid = to_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    // Works on bytes: control characters become visible escapes, so a line break sent by a server
    // cannot start a new line in the output. Other bytes are copied, multi-byte characters
    // included. A backslash is not escaped, so the result cannot be turned back reliably.
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        unsigned code = 0x100;  // not a control character
        if (c < 0x20 || c == 0x7f) {
            code = c;
        } else if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
            code = static_cast<unsigned char>(valid[++i]);  // U+0080..U+009F
        }
        switch (code) {
            case 0x100: out += valid[i]; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\u{{{:x}}}", code);
        }
    }
    return out;
}

// ---- TLS --------------------------------------------------------------------------------

struct TlsContext::Impl {
    // Shared by pointer between the TlsContext and the connections made from it, so a connection
    // may outlive the TlsContext it was given.
    ssl::context ctx{ssl::context::tls_client};
};

// Starts with the system's default certificate locations and requires a valid peer certificate.
// The context constructor reports failure by throwing, the other calls by error code; both leave
// here as an Error.
Result<TlsContext> TlsContext::create() {
    try {
        auto impl = std::make_shared<Impl>();
        boost::system::error_code ec;
        impl->ctx.set_default_verify_paths(ec);
        if (ec) return Error(ec.message());
        impl->ctx.set_verify_mode(ssl::verify_peer, ec);
        if (ec) return Error(ec.message());
        return TlsContext{std::move(impl)};
    } catch (const boost::system::system_error& e) {
        return Error(e.code().message());
    }
}

// Adds every certificate in the text to the store, on top of the system's. Empty text is accepted
// and changes nothing. Certificates read before a failure stay in the store.
Status TlsContext::add_root_pem(std::string_view pem) {
    if (pem.empty()) return {};
    // The end of the loop is judged by the last queued error, so entries left by earlier OpenSSL
    // calls on this thread must go first.
    ERR_clear_error();
    // The BIO reads the caller's memory without copying it, which is enough because it is freed
    // before this function returns.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return Error(openssl_error("out of memory"));
    X509_STORE* store = SSL_CTX_get_cert_store(impl->ctx.native_handle());
    int added = 0;
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert == nullptr) break;
        const int ok = X509_STORE_add_cert(store, cert);
        // The store holds its own reference, so ours is released whether or not the certificate
        // was added.
        X509_free(cert);
        if (ok != 1) return Error(openssl_error("cannot add the certificate"));
        ++added;
    }
    // Reading stops with "no start line" at the end of the text; anything else is a
    // malformed certificate.
    const unsigned long err = ERR_peek_last_error();
    // One good block leaves added = 1 and "no start line", which passes. Text without any block
    // leaves added = 0 and fails. A good block followed by a damaged one fails on the other reason
    // code.
    if (added == 0 || (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE)) {
        return Error(openssl_error("no certificate found in PEM text"));
    }
    // Removes the expected "no start line" entry, so that later OpenSSL calls on this thread do
    // not take it for their own error.
    ERR_clear_error();
    // A pinned certificate is trusted as it is, also when it is not self-signed (a
    // leaf or an intermediate of a private authority): the chain may end there.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(impl->ctx.native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
    return {};
}

// ---- headers and responses ----------------------------------------------------------------

Status validate_header_value(std::string_view value) {
    // A carriage return or line feed would end the header line and let the rest of the value pass
    // as another header. Tab, bytes from 0x80 up and an empty value are accepted.
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return Error("failed to parse header value");
    }
    return {};
}

Status validate_header_name(std::string_view name) {
    // With letters and digits, these are the characters HTTP allows in a token. Space and colon
    // are absent, since a colon ends the name.
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    if (name.empty()) return Error("invalid HTTP header name");
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && extra.find(c) == std::string_view::npos) {
            return Error("invalid HTTP header name");
        }
    }
    return {};
}

std::optional<std::string> UpgradeResponse::header(std::string_view name) const {
    // With repeated headers the first one wins. A missing header gives nullopt, which keeps it
    // apart from one that is present but empty.
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::string UpgradeResponse::status_text() const {
    // The phrase is looked up from the number, not taken from the server's reason text, so 404
    // reads "404 Not Found" whatever the server wrote.
    const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
    if (phrase == "<unknown-status>") return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, std::string_view(phrase.data(), phrase.size()));
}

// ---- messages --------------------------------------------------------------------------------

namespace {

std::string debug_quoted(std::string_view s, std::size_t limit) {
    std::string out = "\"";
    std::size_t n = 0;
    for (char c : s) {
        // The limit counts input bytes, not the longer escaped output. Text of exactly `limit`
        // bytes is closed normally; with a limit of 3, "abcd" gives "abc" in quotes followed by
        // two dots.
        if (n++ == limit) {
            out += "\"..";
            return out;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string debug_bytes(std::string_view s, std::size_t limit) {
    std::string out = "[";
    std::size_t n = 0;
    for (char c : s) {
        // With a limit of 2, the bytes 1, 2, 3 give "[1, 2, ..]"; empty input gives "[]".
        if (n == limit) {
            out += ", ..";
            break;
        }
        if (n++ != 0) out += ", ";
        out += fmt::format("{}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    out += ']';
    return out;
}

}  // namespace

std::string debug_string(const Message& m) {
    switch (m.kind) {
        case MessageKind::Text: return "Text(" + debug_quoted(m.data, 200) + ")";
        case MessageKind::Binary: return "Binary(" + debug_bytes(m.data, 32) + ")";
        case MessageKind::Ping: return "Ping(" + debug_bytes(m.data, 32) + ")";
        case MessageKind::Pong: return "Pong(" + debug_bytes(m.data, 32) + ")";
        case MessageKind::Close:
            // Zero stands for a close frame that carried no code, and such a frame has no reason
            // text either.
            if (m.close_code == 0) return "Close(None)";
            return fmt::format("Close({}, {})", m.close_code, debug_quoted(m.data, 200));
    }
    return "Unknown";
}

// ---- the connection --------------------------------------------------------------------------

namespace {

// The io_context behind an executor (a strand of one, or its own), else null.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
    using Plain = asio::io_context::executor_type;
    // target() gives null unless the stored type matches exactly, so a strand over some other
    // executor type ends in the null result.
    if (const auto* s = ex.target<asio::strand<Plain>>()) return &s->get_inner_executor().context();
    if (const auto* e = ex.target<Plain>()) return &e->context();
    return nullptr;
}

// The parts of a connection that do not depend on the stream type.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
public:
    // Nothing in this class is locked: its state relies on the work running on `ex_`. That is why
    // drop() and the Owner destructor dispatch teardown() to it instead of calling it directly.
    explicit ConnBase(asio::any_io_executor ex) : ex_(ex), ioc_(io_context_of(ex)), wake_(ex) {}
    virtual ~ConnBase() = default;

    virtual asio::awaitable<Status> send(bool text, asio::const_buffer data) = 0;
    virtual asio::awaitable<Status> close() = 0;
    virtual void teardown() = 0;

    // A timeout ends this call but not the stream read behind it. That read stays pending and its
    // message goes to inbox_ for a later call, so no message is lost. A timeout of zero or less
    // waits without limit.
    asio::awaitable<ReadResult> read(std::chrono::milliseconds timeout) {
        auto self = shared_from_this();
        const auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
        for (;;) {
            // The queue comes before the end flags and the deadline, so results that have already
            // arrived are still handed out after a teardown or a late wake-up.
            if (!inbox_.empty()) {
                ReadResult r = std::move(inbox_.front());
                inbox_.pop_front();
                co_return r;
            }
            if (read_done_ || torn_down_) co_return ReadResult{};
            if (!read_pending_) {
                // Set before the read starts, because Beast allows one outstanding read per
                // stream. on_read() clears it.
                read_pending_ = true;
                start_read();
                continue;  // a control frame may already be queued
            }
            if (Clock::now() >= deadline) {
                ReadResult r;
                r.status = ReadResult::Status::TimedOut;
                co_return r;
            }
            // The timer doubles as a signal: deliver() and teardown() cancel it to wake this
            // coroutine. The result of the wait is not used, since the loop looks at the state
            // again and finds the cause there.
            wake_.expires_at(deadline);
            auto wait = wake_.async_wait(use_tuple);
            co_await std::move(wait);
            // The tuple form hides a cancelled wait as a plain error code, so cancellation of the
            // coroutine is looked up here. It fails this call but leaves the connection and its
            // pending read as they are.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) {
                ReadResult r;
                r.status = ReadResult::Status::Failed;
                r.error = Error("operation cancelled");
                co_return r;
            }
        }
    }

    UpgradeResponse response;
    asio::any_io_executor ex_;
    asio::io_context* ioc_;  // null when the executor is not an io_context's
    // Zero means no limit. establish() sets it after the upgrade.
    std::chrono::milliseconds send_timeout_{0};
    // Set by the timer in send() and not cleared again, so it still tells why the connection was
    // dropped once later calls fail with other errors.
    bool send_timed_out_ = false;

protected:
    virtual void start_read() = 0;

    void deliver(ReadResult r) {
        // Queued before the wake-up, so the reader finds the result when its loop runs again.
        inbox_.push_back(std::move(r));
        wake_.cancel();
    }

    std::deque<ReadResult> inbox_;
    asio::steady_timer wake_;
    bool read_pending_ = false;
    // No new read may start. Results still in inbox_ are handed out first.
    bool read_done_ = false;
    bool close_reported_ = false;
    bool torn_down_ = false;
    bool closing_ = false;  // our close() has started
};

// The same logic for plain and TLS streams. A pending read owns a reference to the object through
// its handler, so the object lives until that read ends; teardown() is what forces it to end.
template <class Ws>
class Conn final : public ConnBase {
public:
    template <class... Args>
    explicit Conn(asio::any_io_executor ex, std::shared_ptr<TlsContext::Impl> tls, Args&&... args)
        : ConnBase(ex), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
        // The callback lives inside ws_, so it cannot outlast `this`, and a shared pointer here
        // would keep the object alive for good. Beast calls it while a read is in progress and
        // answers pings by itself; the payload is copied because it is a view.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) return;  // reported when the read ends
            ReadResult r;
            r.status = ReadResult::Status::Message;
            r.message.kind = kind == websocket::frame_type::ping ? MessageKind::Ping : MessageKind::Pong;
            r.message.data.assign(payload.data(), payload.size());
            deliver(std::move(r));
        });
    }

    Ws& ws() { return ws_; }

    asio::awaitable<Status> send(bool text, asio::const_buffer data) override {
        // Keeps the object alive while the write is suspended. The bytes behind `data` must live
        // as long, and a send must have finished before the next one starts, since Beast allows
        // one outstanding write.
        auto self = shared_from_this();
        if (torn_down_) co_return Error("connection dropped");
        ws_.text(text);
        // The bound drops the connection, which ends the write. The flag outlives this
        // frame: the timer's handler may run after the write has returned.
        auto over = std::make_shared<bool>(false);
        asio::steady_timer bound(ex_);
        if (send_timeout_.count() > 0) {
            bound.expires_after(send_timeout_);
            bound.async_wait([self, over](boost::system::error_code ec) {
                // Cancelling a timer does not stop a handler that is already queued. `over` covers
                // that case: once the write has returned it is true, and a late handler does not
                // drop a healthy connection.
                if (ec || *over) return;
                *over = true;
                self->send_timed_out_ = true;
                self->teardown();
            });
        }
        auto write = ws_.async_write(data, use_tuple);
        auto [ec, n] = co_await std::move(write);
        (void)n;
        const bool timed_out = *over;  // set only by the timer so far
        *over = true;
        bound.cancel();
        // Tested before `ec`, because the teardown makes the write fail as well and its error
        // would hide the cause. A write that finished just as the timer fired is reported as timed
        // out too, since the connection is gone.
        if (timed_out) co_return Error(fmt::format("send timed out after {}", duration_text(send_timeout_)));
        if (ec) co_return Error(ec.message());
        co_return Status{};
    }

    asio::awaitable<Status> close() override {
        auto self = shared_from_this();
        if (torn_down_) co_return Error("connection dropped");
        // Set before the handshake starts, so that a pending read which fails because of it is
        // reported as an ordinary end. The wait is bounded by the close timeout that establish()
        // installed.
        closing_ = true;
        auto closing = ws_.async_close(websocket::close_reason{}, use_tuple);
        auto [ec] = co_await std::move(closing);
        // The closing handshake is over (or failed): nothing more can be read.
        if (!read_pending_) read_done_ = true;
        if (ec) co_return Error(ec.message());
        co_return Status{};
    }

    void teardown() override {
        if (torn_down_) return;
        // Set before the socket is closed, so on_read() can tell our own drop from a receive
        // error. Later calls return at once.
        torn_down_ = true;
        boost::system::error_code ec;
        // Ends the connection without a WebSocket or TLS goodbye. The error is ignored because the
        // socket may not be connected, for instance after a failed connect.
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
        // Wakes a waiting read(), which then sees torn_down_ and returns.
        wake_.cancel();
    }

protected:
    void start_read() override {
        auto self = std::static_pointer_cast<Conn>(shared_from_this());
        ws_.async_read(buffer_, [self](boost::system::error_code ec, std::size_t) { self->on_read(ec); });
    }

private:
    void on_read(boost::system::error_code ec) {
        // Each path below delivers exactly one result, and those that end the stream set
        // read_done_, so read() does not start another.
        read_pending_ = false;
        ReadResult r;
        if (!ec) {
            r.status = ReadResult::Status::Message;
            r.message.kind = ws_.got_text() ? MessageKind::Text : MessageKind::Binary;
            r.message.data = beast::buffers_to_string(buffer_.data());
            // Without this the next message would be appended to the one just copied.
            buffer_.consume(buffer_.size());
        } else if (ec == websocket::error::closed) {
            // The peer's close frame is turned into one Close message. This case stands before the
            // closing_ test, so the frame is also reported when it answers our own close().
            read_done_ = true;
            if (close_reported_) {
                r.status = ReadResult::Status::Ended;
            } else {
                close_reported_ = true;
                r.status = ReadResult::Status::Message;
                r.message.kind = MessageKind::Close;
                r.message.close_code = static_cast<std::uint16_t>(ws_.reason().code);
                r.message.data = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
            }
        } else if (torn_down_ || closing_) {
            // Our own close or drop ended the read: not a receive error.
            read_done_ = true;
            r.status = ReadResult::Status::Ended;
        } else {
            read_done_ = true;
            r.status = ReadResult::Status::Failed;
            // Three ways to say that the peer went away without a close frame: from the HTTP
            // layer, from TCP, and from TLS cut short without its closing alert.
            r.eof = ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated;
            // One wording for ws and wss: the libraries say "End of file" and "stream truncated".
            r.error = Error(r.eof ? std::string("end of stream") : ec.message());
        }
        deliver(std::move(r));
    }

    // Members are destroyed in reverse order, so this must stay declared before ws_. Null for a
    // plain stream.
    std::shared_ptr<TlsContext::Impl> tls_;  // outlives the stream
    Ws ws_;
    beast::flat_buffer buffer_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Fills `out` from Beast's upgrade response.
void copy_response(const http::response<http::string_body>& res, UpgradeResponse& out) {
    out.status = res.result_int();
    out.reason = std::string(res.reason());
    out.headers.clear();
    // Repeated headers stay separate entries in the order received.
    for (const auto& f : res) {
        out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    out.body = res.body();
}

// Returns void so that establish() can record the failure and leave in one statement.
void fail(ConnectResult& out, ConnectFailure kind, Error error) {
    out.failure = kind;
    out.error = std::move(error);
}

// TCP, TLS (for TlsWs) and the upgrade on an already created stream.
template <class Ws>
asio::awaitable<void> establish(Conn<Ws>& conn, const WsUrl& url, const ConnectOptions& options,
                                const tcp::resolver::results_type& endpoints, Clock::time_point deadline,
                                ConnectResult& out) {
    Ws& ws = conn.ws();
    auto& lowest = beast::get_lowest_layer(ws);
    const auto timed_out = [&] {
        fail(out, ConnectFailure::TimedOut,
             Error(fmt::format("connection timed out after {}", duration_text(options.timeout))));
    };

    // One fixed point in time covers the TCP connect, the TLS handshake and the upgrade, so slow
    // steps share the budget instead of each getting a new one. Beast reports its passing as
    // beast::error::timeout.
    lowest.expires_at(deadline);
    auto connecting = lowest.async_connect(endpoints, use_tuple);
    auto [cec, ep] = co_await std::move(connecting);
    (void)ep;
    if (cec == beast::error::timeout) co_return timed_out();
    if (cec) co_return fail(out, ConnectFailure::Other, Error(cec.message()));
    // Each message goes out as soon as it is written: with Nagle's algorithm the end
    // message after the last audio waited for the server's delayed acknowledgement.
    beast::error_code nec;
    // A failure here costs latency, not correctness, so the error is ignored.
    lowest.socket().set_option(tcp::no_delay(true), nec);

    if constexpr (std::is_same_v<Ws, TlsWs>) {
        SSL* ssl = ws.next_layer().native_handle();
        // This and the expected name below must be set before the handshake: the server picks its
        // certificate by the first, and the check compares that certificate with the second.
        if (!is_ip_literal(url.host) && SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
            co_return fail(out, ConnectFailure::Other, Error(openssl_error("cannot set the TLS server name")));
        }
        // Checks DNS names, or the IP address for an IP literal.
        if (SSL_set1_host(ssl, url.host.c_str()) != 1) {
            co_return fail(out, ConnectFailure::Other, Error(openssl_error("cannot set the expected host name")));
        }
        auto handshake = ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
        auto [hec] = co_await std::move(handshake);
        if (hec == beast::error::timeout) co_return timed_out();
        if (hec) {
            // The handshake error by itself is generic. The verify result says what was wrong with
            // the certificate, such as an expired date, and is attached as the cause.
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) {
                co_return fail(out, ConnectFailure::Other,
                               Error::with_cause(hec.message(), X509_verify_cert_error_string(verify)));
            }
            co_return fail(out, ConnectFailure::Other, Error(hec.message()));
        }
    }

    auto headers = options.headers;
    // The stream keeps the decorator and calls it while it builds the request, so it owns a copy
    // of the headers. insert() keeps repeated names as separate lines.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& h : headers) req.insert(h.name, h.value);
    }));
    // Sends each message as one frame, whatever its size.
    ws.auto_fragment(false);
    http::response<http::string_body> res;
    auto upgrade = ws.async_handshake(res, url.host_header, url.target, use_tuple);
    auto [wec] = co_await std::move(upgrade);
    // The response is also kept when the upgrade failed for another reason but headers had already
    // arrived, so the caller can see what the server said.
    const bool replied = !wec || wec == websocket::error::upgrade_declined || res.begin() != res.end();
    if (replied) copy_response(res, out.response);
    if (wec == beast::error::timeout) co_return timed_out();
    if (wec == websocket::error::upgrade_declined) {
        co_return fail(out, ConnectFailure::Rejected, Error(fmt::format("HTTP error: {}", out.response.status_text())));
    }
    if (wec) co_return fail(out, ConnectFailure::Other, Error(wec.message()));

    // The connect deadline would otherwise still apply and end reads on a working connection. From
    // here the WebSocket layer keeps time; its suggested client settings have no idle limit, so a
    // silent connection stays open.
    lowest.expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
    timeouts.handshake_timeout = options.close_timeout;  // bounds the closing handshake from now on
    ws.set_option(timeouts);
    conn.response = out.response;
    conn.send_timeout_ = options.send_timeout;
}

}  // namespace

// ---- WsConnection ----------------------------------------------------------------------------

struct WsConnection::Owner {
    // Copies of a WsConnection share one Owner, so the last copy to go drops the connection. The
    // Owner itself cannot be copied, which keeps that to a single teardown.
    explicit Owner(std::shared_ptr<ConnBase> c) : conn(std::move(c)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        auto c = std::move(conn);
        // Once the io_context has stopped nothing runs there any more; the stream
        // goes with the last reference (possibly while the context is destroyed).
        if (c->ioc_ != nullptr && c->ioc_->stopped()) return;
        // The last handle may go away on any thread, so the teardown is handed to the connection's
        // executor. The lambda holds a reference until it has run.
        asio::dispatch(c->ex_, [c] { c->teardown(); });
    }
    std::shared_ptr<ConnBase> conn;
};

WsConnection::WsConnection() = default;
WsConnection::~WsConnection() = default;
WsConnection::WsConnection(const WsConnection&) = default;
WsConnection& WsConnection::operator=(const WsConnection&) = default;
WsConnection::WsConnection(WsConnection&&) noexcept = default;
WsConnection& WsConnection::operator=(WsConnection&&) noexcept = default;

const UpgradeResponse& WsConnection::upgrade_response() const {
    // An empty handle needs something to refer to. Otherwise the reference points into the
    // connection and is valid as long as that lives.
    static const UpgradeResponse none;
    return owner_ ? owner_->conn->response : none;
}

// The text is taken by value and stays in the coroutine's frame until the write ends, since the
// buffer merely points at it. After the first suspension the handle itself is no longer used.
asio::awaitable<Status> WsConnection::send_text(std::string text) const {
    if (!owner_) co_return Error("not connected");
    auto conn = owner_->conn;
    auto sending = conn->send(true, asio::buffer(text));
    co_return co_await std::move(sending);
}

asio::awaitable<Status> WsConnection::send_binary(std::vector<std::uint8_t> bytes) const {
    if (!owner_) co_return Error("not connected");
    auto conn = owner_->conn;
    auto sending = conn->send(false, asio::buffer(bytes));
    co_return co_await std::move(sending);
}

asio::awaitable<ReadResult> WsConnection::read(std::chrono::milliseconds timeout) const {
    // An empty handle gives a default result here, not the "not connected" error of the sending
    // calls.
    if (!owner_) co_return ReadResult{};
    auto conn = owner_->conn;
    auto reading = conn->read(timeout);
    co_return co_await std::move(reading);
}

asio::awaitable<Status> WsConnection::close() const {
    if (!owner_) co_return Error("not connected");
    auto conn = owner_->conn;
    auto closing = conn->close();
    co_return co_await std::move(closing);
}

bool WsConnection::send_timed_out() const { return owner_ && owner_->conn->send_timed_out_; }

// Affects all copies of the handle, sends no close frame and does not wait for the teardown to
// finish. close() is the orderly way.
void WsConnection::drop() const {
    if (!owner_) return;
    auto c = owner_->conn;
    asio::dispatch(c->ex_, [c] { c->teardown(); });
}

namespace {

// Every header name and value, before anything is sent.
Status check_headers(const std::vector<Header>& headers) {
    for (const auto& h : headers) {
        if (auto st = validate_header_name(h.name); !st) {
            // The error names the header but does not repeat a refused value.
            return st.error().context(fmt::format("invalid header {}", h.name));
        }
        if (auto st = validate_header_value(h.value); !st) {
            return st.error().context(fmt::format("invalid value for header {}", h.name));
        }
    }
    return {};
}

// The host's addresses, or nullopt when the deadline came first. Name resolution
// cannot be cancelled: it races the deadline, and a late lookup finishes on its own.
asio::awaitable<std::optional<Result<tcp::resolver::results_type>>> resolve_before(const WsUrl& url,
                                                                                   Clock::time_point deadline) {
    // Owned jointly by the coroutine and the resolver's handler, so a lookup that ends after the
    // deadline still has a place to write its results.
    struct Lookup {
        explicit Lookup(const asio::any_io_executor& e) : resolver(e), timer(e) {}
        tcp::resolver resolver;
        asio::steady_timer timer;
        bool done = false;
        boost::system::error_code ec;
        tcp::resolver::results_type results;
    };
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup->timer.expires_at(deadline);
    lookup->resolver.async_resolve(url.host, std::to_string(url.port),
                                   [lookup](boost::system::error_code ec, tcp::resolver::results_type r) {
                                       lookup->done = true;
                                       lookup->ec = ec;
                                       lookup->results = std::move(r);
                                       lookup->timer.cancel();
                                   });
    auto wait = lookup->timer.async_wait(use_tuple);
    co_await std::move(wait);
    // `done` decides, not how the wait ended, so a lookup that finished right at the deadline
    // still counts. The caller gets three outcomes: no value for a timeout, an error from the
    // resolver, or the addresses.
    if (!lookup->done) co_return std::nullopt;
    if (lookup->ec) co_return Result<tcp::resolver::results_type>(Error(lookup->ec.message()));
    co_return Result<tcp::resolver::results_type>(std::move(lookup->results));
}

}  // namespace

asio::awaitable<ConnectResult> WsConnection::connect(WsUrl url, ConnectOptions options) {
    ConnectResult out;
    // Comes before the name lookup, so a bad header fails without any network traffic.
    if (auto st = check_headers(options.headers); !st) {
        fail(out, ConnectFailure::InvalidHeader, st.error());
        co_return out;
    }
    std::shared_ptr<TlsContext::Impl> tls;
    if (url.tls) {
        // Without a context from the caller, one with the system's certificates is made for this
        // connection.
        if (options.tls && options.tls->impl) {
            tls = options.tls->impl;
        } else {
            auto ctx = TlsContext::create();
            if (!ctx) {
                fail(out, ConnectFailure::Tls, ctx.error());
                co_return out;
            }
            tls = ctx->impl;
        }
    }

    auto ex = co_await asio::this_coro::executor;
    // Taken once and passed to both the lookup and establish(), so time spent on name resolution
    // is missing from the rest.
    const auto deadline = Clock::now() + options.timeout;
    auto resolving = resolve_before(url, deadline);
    auto endpoints = co_await std::move(resolving);
    if (!endpoints) {
        fail(out, ConnectFailure::TimedOut,
             Error(fmt::format("connection timed out after {}", duration_text(options.timeout))));
        co_return out;
    }
    if (!*endpoints) {
        fail(out, ConnectFailure::Other, endpoints->error());
        co_return out;
    }

    std::shared_ptr<ConnBase> conn;
    if (url.tls) {
        // The first `ex` goes to the base class; the second, with the TLS context, is passed on to
        // build the stream.
        auto c = std::make_shared<Conn<TlsWs>>(ex, tls, ex, tls->ctx);
        auto establishing = establish(*c, url, options, **endpoints, deadline, out);
        co_await std::move(establishing);
        conn = std::move(c);
    } else {
        auto c = std::make_shared<Conn<PlainWs>>(ex, nullptr, ex);
        auto establishing = establish(*c, url, options, **endpoints, deadline, out);
        co_await std::move(establishing);
        conn = std::move(c);
    }
    if (!out.ok()) {
        // No Owner exists yet, so the failed stream is closed here. The call is direct because
        // this coroutine already runs on the connection's executor.
        conn->teardown();
        co_return out;
    }
    // From here the Owner is responsible for the teardown. `out.connection` stays empty on every
    // failure path above.
    out.connection.owner_ = std::make_shared<Owner>(std::move(conn));
    co_return out;
}

}  // namespace sotto::net

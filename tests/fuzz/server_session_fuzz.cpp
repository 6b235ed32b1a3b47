// The bundled server's message handling: each input is one client connection to a
// real server on a loopback port, with real WebSocket framing on both ends. The
// recognisers are light stand-ins for PocketSphinx (which would take milliseconds
// per input and is not what is under test here); the server's pool, sessions,
// strands and timers are the real ones.
//
// Input layout: one mode byte, then messages until the input ends:
//   kind (1 byte) | length (2 bytes, little-endian) | payload (length bytes)
//   kind bit 0: binary (audio), else text
//   kind bit 1: sent as two WebSocket frames
//   kind bit 2: binary only: the payload repeated to 32 times its length
// Mode bit 0: after the messages, half-close the TCP connection instead of sending a
// WebSocket close.
//
// Checked on every input: the server ends the connection, every text it sends is a
// valid server message in a valid order, no connection outlives its client, and no
// log record carries a control character a client put there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/sinks/base_sink.h>

#include "asr_selfhost/protocol.hpp"
#include "common/log.hpp"
#include "server/decoder_pool.hpp"
#include "server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace sotto;
using namespace std::chrono_literals;

constexpr char TOKEN[] = "fuzz-token-7f3a";

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "server session fuzz: %s\n", what.c_str());
    std::abort();
}

// Counts what it hears; its texts depend on the audio. A piece starting with
// INT16_MIN fails to decode, and finishing after a last sample of INT16_MIN + 1
// fails, so the server's error paths are reachable.
class CountingRecognizer final : public server::Recognizer {
public:
    Status start() override {
        open_ = true;
        count_ = 0;
        sum_ = 0;
        return {};
    }
    Status feed(std::span<const std::int16_t> samples) override {
        if (!open_) return Error("no utterance open");
        if (!samples.empty() && samples.front() == INT16_MIN) return Error("undecodable audio");
        for (auto s : samples) sum_ += static_cast<std::uint16_t>(s);
        count_ += samples.size();
        if (!samples.empty()) last_ = samples.back();
        return {};
    }
    std::string partial() override {
        if (count_ == 0) return {};
        return fmt::format("heard {} 听到 {}", count_ / 3200, sum_ % 7);
    }
    Result<std::string> finish() override {
        if (!open_) return Error("no utterance open");
        open_ = false;
        if (count_ > 0 && last_ == INT16_MIN + 1) return Error("cannot finish");
        return fmt::format("final {} {}", count_, sum_ % 97);
    }
    void abort() override { open_ = false; }

private:
    bool open_ = false;
    std::size_t count_ = 0;
    std::uint64_t sum_ = 0;
    std::int16_t last_ = 0;
};

// Every record the server writes: none may carry a control character (the server
// writes client texts into its log only after making them printable).
class CheckingSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        for (char c : msg.payload) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7f) {
                fault("control character in a log record: " + std::string(msg.payload.data(), msg.payload.size()));
            }
        }
    }
    void flush_() override {}
};

// Never destroyed: the process ends while they run (a server destroyed among the
// static objects would log through loggers already gone).
server::DecoderPool* g_pool = nullptr;
server::Server* g_server = nullptr;

struct Message {
    bool binary = false;
    bool split = false;
    std::string body;
};

std::vector<Message> read_messages(const std::uint8_t* data, std::size_t size) {
    std::vector<Message> out;
    std::size_t p = 0;
    while (p < size) {
        const std::uint8_t kind = data[p++];
        std::size_t length = 0;
        if (p < size) length = data[p++];
        if (p < size) length |= std::size_t{data[p++]} << 8;
        const std::size_t take = std::min(length, size - p);
        Message m;
        m.binary = (kind & 1) != 0;
        m.split = (kind & 2) != 0;
        m.body.assign(reinterpret_cast<const char*>(data + p), take);
        p += take;
        if (m.binary && (kind & 4) != 0) {
            const std::size_t target = length * 32;
            if (m.body.empty()) m.body.assign(1, '\0');
            std::string big;
            big.reserve(target);
            while (big.size() < target) big.append(m.body, 0, std::min(m.body.size(), target - big.size()));
            m.body = std::move(big);
        }
        out.push_back(std::move(m));
    }
    return out;
}

// What the server said, checked against the protocol as messages arrive.
class ReplyChecker {
public:
    void text(const std::string& text) {
        auto frame = asr_selfhost::parse_server_frame(text);
        if (!frame) fault("the server sent a message it cannot read itself: " + text);
        if (ended_) fault("a message after the final text or error: " + text);
        using F = asr_selfhost::ServerFrame;
        if (std::holds_alternative<F::Ready>(frame->value)) {
            if (ready_ || partials_ > 0) fault("ready twice or after a partial");
            ready_ = true;
        } else if (std::holds_alternative<F::Partial>(frame->value)) {
            if (!ready_) fault("partial before ready");
            ++partials_;
        } else if (std::holds_alternative<F::Final>(frame->value)) {
            if (!ready_) fault("final before ready");
            ended_ = true;
        } else {
            const auto& message = std::get<F::Error>(frame->value).message;
            if (message.empty()) fault("an error without a message");
            ended_ = true;
        }
    }
    void binary() { fault("the server sent a binary message"); }

private:
    bool ready_ = false;
    bool ended_ = false;
    std::size_t partials_ = 0;
};

void wait_for_no_connections() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (g_server->open_connections() != 0) {
        if (std::chrono::steady_clock::now() > deadline) fault("a connection outlived its client by 20 s");
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_log_sink(std::make_shared<CheckingSink>());
    auto pool = server::DecoderPool::create(2, []() -> Result<std::unique_ptr<server::Recognizer>> {
        return std::unique_ptr<server::Recognizer>(std::make_unique<CountingRecognizer>());
    });
    if (!pool) fault(pool.error().full());
    g_pool = pool->release();
    server::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.token = TOKEN;
    options.max_sessions = 2;
    options.max_seconds = 1;
    auto started = server::Server::start(options, *g_pool);
    if (!started) fault(started.error().full());
    g_server = started->release();
    return 0;
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Client = websocket::stream<tcp::socket>;

// Sends the messages, then ends the connection as the mode asks. Reading goes on
// at the same time, so the server is never held up by a full socket.
asio::awaitable<void> write_all(Client& ws, const std::vector<Message>& messages, bool half_close) {
    beast::error_code ec;
    for (const auto& m : messages) {
        ws.binary(m.binary);
        if (m.split) {
            const std::size_t half = m.body.size() / 2;
            std::tie(ec, std::ignore) =
                co_await ws.async_write_some(false, asio::buffer(m.body.data(), half), use_tuple);
            if (!ec) {
                std::tie(ec, std::ignore) = co_await ws.async_write_some(
                    true, asio::buffer(m.body.data() + half, m.body.size() - half), use_tuple);
            }
        } else {
            std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(m.body), use_tuple);
        }
        if (ec) co_return;  // the server ended the session: the reader sees what it said
    }
    if (half_close) {
        ws.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    } else {
        std::tie(ec) = co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }
}

asio::awaitable<void> read_all(Client& ws, ReplyChecker& checker) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) co_return;
        if (ws.got_binary()) {
            checker.binary();
        } else {
            checker.text(beast::buffers_to_string(buffer.data()));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool half_close = size > 0 && (data[0] & 1) != 0;
    const auto messages = size > 0 ? read_messages(data + 1, size - 1) : std::vector<Message>{};

    asio::io_context ioc;
    Client ws(ioc);
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_server->port()), ec);
    if (ec) fault("connect: " + ec.message());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/", ec);
    if (ec) fault("handshake: " + ec.message());
    ws.auto_fragment(false);

    ReplyChecker checker;
    asio::co_spawn(ioc, write_all(ws, messages, half_close), asio::detached);
    asio::co_spawn(ioc, read_all(ws, checker), asio::detached);
    ioc.run();
    ws.next_layer().close(ec);
    wait_for_no_connections();
    return 0;
}

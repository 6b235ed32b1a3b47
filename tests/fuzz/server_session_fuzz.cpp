// The bundled server's message handling: each input is one client connection to a
// real server on a loopback port, with real WebSocket framing on both ends. The
// recognisers are light stand-ins for PocketSphinx; the server's pool, sessions,
// strands and timers are the real ones. (fuzz_server_protocol drives the same
// session protocol without a socket, a thousand times faster.)
//
// Input layout: server_fuzz_support.hpp (kind bit 1 sends a message as two
// WebSocket frames; kind bit 3 means nothing here).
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

#include "asr_selfhost/protocol.hpp"
#include "common/log.hpp"
#include "server/decoder_pool.hpp"
#include "server/server.hpp"
#include "tests/fuzz/server_fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace sotto;
using namespace std::chrono_literals;

using fuzz::fault;
using fuzz::Message;
using fuzz::ReplyChecker;

// Never destroyed: the process ends while they run (a server destroyed among the
// static objects would log through loggers already gone).
server::DecoderPool* g_pool = nullptr;
server::ModelState* g_model = nullptr;
server::Server* g_server = nullptr;

void wait_for_no_connections() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (g_server->open_connections() != 0) {
        if (std::chrono::steady_clock::now() > deadline) fault("a connection outlived its client by 20 s");
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_log_sink(std::make_shared<fuzz::CheckingSink>());
    g_pool = fuzz::make_light_pool();
    g_model = fuzz::make_light_model(*g_pool);
    server::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.token = fuzz::kToken;
    options.max_sessions = 2;
    options.max_seconds = 1;
    auto started = server::Server::start(options, *g_model);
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
            auto first_half = ws.async_write_some(false, asio::buffer(m.body.data(), half), use_tuple);
            std::tie(ec, std::ignore) = co_await std::move(first_half);
            if (!ec) {
                auto second_half =
                    ws.async_write_some(true, asio::buffer(m.body.data() + half, m.body.size() - half), use_tuple);
                std::tie(ec, std::ignore) = co_await std::move(second_half);
            }
        } else {
            auto writing = ws.async_write(asio::buffer(m.body), use_tuple);
            std::tie(ec, std::ignore) = co_await std::move(writing);
        }
        if (ec) co_return;  // the server ended the session: the reader sees what it said
    }
    if (half_close) {
        ws.next_layer().shutdown(tcp::socket::shutdown_send, ec);
    } else {
        auto closing = ws.async_close(websocket::close_code::normal, use_tuple);
        std::tie(ec) = co_await std::move(closing);
    }
}

asio::awaitable<void> read_all(Client& ws, ReplyChecker& checker) {
    for (;;) {
        beast::flat_buffer buffer;
        auto reading = ws.async_read(buffer, use_tuple);
        auto [ec, n] = co_await std::move(reading);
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
    const auto messages = size > 0 ? fuzz::read_messages(data + 1, size - 1) : std::vector<Message>{};

    asio::io_context ioc;
    Client ws(ioc);
    // Connected and upgraded through the io_context rather than with blocking calls:
    // libFuzzer's time-out alarm interrupts a blocking read now and then (EINTR),
    // which the asynchronous operations retry.
    beast::error_code ec;
    ws.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_server->port()),
                                  [&](beast::error_code e) { ec = e; });
    ioc.run();
    ioc.restart();
    if (ec) fault("connect: " + ec.message());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.async_handshake("127.0.0.1", "/", [&](beast::error_code e) { ec = e; });
    ioc.run();
    ioc.restart();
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

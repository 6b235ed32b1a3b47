#pragma once
// The self-hosted recognition session: connect (with one retry), stream the
// recording's audio, report the server's results as session events.
//
// Both functions run on the calling coroutine's executor (with the runtime, the
// recognition task's strand); the reader task runs there too.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "session/channels.hpp"
#include "net/ws_client.hpp"

namespace sotto::asr_selfhost {

// Bounds of one session. The defaults are the product's values; tests may shorten them.
struct SessionOptions {
    std::chrono::milliseconds connect_timeout{5000};  // TCP, TLS and upgrade, DNS included
    std::chrono::milliseconds ready_timeout{5000};    // wait for the ready message
    std::chrono::milliseconds retry_delay{300};       // pause between the two attempts
    std::chrono::milliseconds reader_wait{10000};     // wait for the results after the end message
    std::chrono::milliseconds close_timeout{2000};    // wait for the server's close reply
    std::chrono::milliseconds send_timeout{10000};    // each message sent
    // Extra trusted root (PEM text) for "wss://", on top of the system roots and the
    // built-in certificate. Empty: none.
    std::string extra_root_pem;
};

// One attempt: open the connection, send the start message, read exactly one
// message, which must be the ready message. On failure nothing is left open.
boost::asio::awaitable<Result<net::WsConnection>> connect_and_handshake(std::string url, std::string language,
                                                                        std::string token, SessionOptions options = {});

// One recording: at most two connect attempts 300 ms apart, then audio as it
// arrives, the end message, up to 10 s for the results, the close message and
// Finished. An error return means no connection could be established (nothing was
// sent to `events` then), or a send ran out of time: the server stopped reading.
boost::asio::awaitable<Status> run_session(std::string url, std::string language, std::string token,
                                           AudioReceiver audio, EventSender events);
boost::asio::awaitable<Status> run_session(std::string url, std::string language, std::string token,
                                           AudioReceiver audio, EventSender events, SessionOptions options);

}  // namespace sotto::asr_selfhost

#pragma once
// One Volcano recognition session: streams one recording to the service over a
// secure WebSocket and reports what it recognises.
//
// run_session must be awaited on a strand (or another single-threaded executor):
// its connection and its reader task run on `co_await this_coro::executor`.
// Events: Transcript and Error from the reader task, Finished from the session on
// success. On failure it returns the error and sends no Finished (the caller
// reports the error and then sends Finished).

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "session/channels.hpp"

namespace sotto::asr {

// The service's endpoint: "wss://" + the build-time host + this path.
inline constexpr char kEndpointPath[] = "/api/v3/sauc/bigmodel_async";
std::string default_endpoint_url();

// Bounds of one session. The defaults are the product's values; tests may shorten them.
struct SessionOptions {
    std::chrono::milliseconds connect_timeout{10000};  // the whole connect: DNS, TCP, TLS, upgrade
    std::chrono::milliseconds reader_wait{10000};      // the results after the last packet
    std::chrono::milliseconds send_timeout{10000};     // each message sent
};

// Where to connect. The application always uses the defaults; the command-line
// tool and the tests point the session at another endpoint (a gateway, a local
// fake) and may trust one more root certificate.
struct EndpointOptions {
    std::string url = default_endpoint_url();  // "ws://..." or "wss://..."
    std::string extra_root_pem;                // PEM text; empty: system roots only
};

boost::asio::awaitable<Status> run_session(std::string appid, std::string token, std::string resource_id,
                                           std::string language, AudioReceiver audio, EventSender events);

boost::asio::awaitable<Status> run_session(EndpointOptions endpoint, std::string appid, std::string token,
                                           std::string resource_id, std::string language, AudioReceiver audio,
                                           EventSender events);
boost::asio::awaitable<Status> run_session(EndpointOptions endpoint, std::string appid, std::string token,
                                           std::string resource_id, std::string language, AudioReceiver audio,
                                           EventSender events, SessionOptions options);

}  // namespace sotto::asr

#pragma once
// The recognition server: a WebSocket endpoint (optionally TLS) on the project's
// runtime. Each connection is one session:
//   client: {"type":"start","lang":L,"token":T}   server: {"type":"ready"}
//   client: binary 16-bit LE mono PCM at 16 kHz   server: {"type":"partial","text":..}
//   client: {"type":"end"}                        server: {"type":"final","text":..}, close
// Any fault of the client gets {"type":"error","message":..} and a close.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "server/model_state.hpp"
#include "server/options.hpp"

namespace sotto::server {

// Largest WebSocket message accepted from a client.
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

class Server {
public:
    // Loads the TLS certificate (when configured), binds the listening socket and starts
    // accepting. `model` (and its pool, once ready) must outlive the server; sessions
    // are refused until it is ready. The pool's size is the session limit (it is
    // options.max_sessions).
    static Result<std::unique_ptr<Server>> start(const ServerOptions& options, const ModelState& model);

    ~Server();  // stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "ws://HOST:PORT/" or "wss://HOST:PORT/" with the port actually bound.
    const std::string& url() const;
    std::uint16_t port() const;

    // Stops accepting, tells every open session "server is shutting down" and closes
    // it, waits at most `grace` for them, then stops the runtime. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

    // Connections currently open (upgrading, waiting for start, or in a session).
    std::size_t open_connections() const;

private:
    Server();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sotto::server

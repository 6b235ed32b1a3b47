#pragma once
// The recognition server shipped with the program. When dictations go to the
// built-in loopback endpoint and nothing answers there, the program runs
// sotto-server itself as a child process, so the default set-up works without an
// account, a network or a server started by hand.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace sotto {

struct LoopbackAddress {
    std::string host;  // "127.0.0.1", "::1" or "localhost"
    std::uint16_t port = 0;
    friend bool operator==(const LoopbackAddress&, const LoopbackAddress&) = default;
};

// The address the bundled server should serve, for a dictation that goes to
// `effective_url` with `backend`: only when that URL is the built-in one
// (`builtin_url`), a plain "ws://" URL on a loopback host. Otherwise nothing: a
// server the user chose, or the cloud backend, never gets a local server.
std::optional<LoopbackAddress> bundled_server_address(const std::string& backend, const std::string& effective_url,
                                                      const std::string& builtin_url);

// The bundled sotto-server child process. Main thread, apart from ready_state(),
// which any thread may call.
class BundledServer {
public:
    enum class State { NotStarted, Starting, Ready, External, Failed };

    // `server_exe` is the sotto-server installed next to the program.
    explicit BundledServer(std::filesystem::path server_exe);
    ~BundledServer();  // stops the server (SIGTERM, then SIGKILL), bounded
    BundledServer(const BundledServer&) = delete;
    BundledServer& operator=(const BundledServer&) = delete;

    // Starts the server for `address` unless something answers there already or it
    // runs already. Returns at once; the server loads its model in the background.
    void ensure_started(const LoopbackAddress& address);

    // Ready: our server listens. External: another program answers there.
    State state() const;

    // Stops the server now (also done by the destructor).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The sotto-server next to the running program's own executable.
std::filesystem::path bundled_server_path();

}  // namespace sotto

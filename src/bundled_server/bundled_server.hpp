#pragma once
// The recognition server shipped with the program. When dictations go to the
// built-in loopback endpoint and nothing answers there, the program runs
// sotto-server itself as a child process, so the default set-up works without an
// account or a server started by hand. Its speech model is the configuration's
// `local_model`: a neural model is downloaded by the server on first use, and
// until it is there the server answers English through PocketSphinx.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Who listens at a loopback address. Anyone on the machine can listen on a
// loopback port before us; audio goes only to a listener of our own user.
struct ListenerCheck {
    enum class Kind { Nobody, Ours, Foreign };
    Kind kind = Kind::Nobody;
    std::uint32_t uid = 0;  // the listener's owner (Foreign)
};
ListenerCheck check_listener(const LoopbackAddress& address);

// What the user is told when a listener at the built-in endpoint is not theirs.
std::string foreign_listener_message(const LoopbackAddress& address, std::uint32_t uid);

// One "sotto-server status {...}" line of the server's standard output.
struct ServerStatusLine {
    enum class State { Downloading, Loading, Ready, Failed };
    State state = State::Loading;
    double progress = 0;  // Downloading: 0..1
    std::string error;    // Failed: the server's reason
};
std::optional<ServerStatusLine> parse_server_status_line(std::string_view line);

// The compute threads of a dictation server sharing a desktop machine of `cores`
// usable cores with everything else the user runs: half of them, 2 to 8. (All of
// them, as a dedicated server takes, thrash on a busy desktop: fifteen threads on
// a machine compiling in the background took 12 s for a 5 s utterance that two
// threads recognise in 1.2 s.)
int desktop_compute_threads(int cores);

// The arguments (after the program) that run `local_model` at `address` with
// `threads` compute threads.
std::vector<std::string> bundled_server_arguments(const std::string& local_model, const LoopbackAddress& address,
                                                  int threads);

// How the bundled server and its model are doing, as the tray, the settings and a
// dictation see it.
struct BundledStatus {
    enum class Phase {
        NotStarted,   // not needed (yet), or stopped
        Starting,     // started; not listening yet
        Downloading,  // listening; the neural model is downloading (English works)
        Loading,      // listening; the model is loading
        Ready,        // the model serves every language
        Failed,       // the model could not be had (English works while the server runs), or the server failed
        External,     // a server of our own user that we did not start answers there
        Foreign,      // a program of another user holds the port: no audio goes there
    };
    Phase phase = Phase::NotStarted;
    double progress = 0;      // Downloading: 0..1
    std::string model;        // the `local_model` value the server runs
    std::string error;        // Failed: the reason; Foreign: the message for the user
    bool serving = false;     // the server accepts sessions (English at least)
    bool downloaded = false;  // a download ran since this server started
    LoopbackAddress address;
    std::uint32_t foreign_uid = 0;
    std::uint64_t generation = 0;  // changes with every change of the above
};

// The bundled sotto-server child process. Main thread, apart from status(),
// which any thread may call.
class BundledServer {
public:
    // `server_exe` is the sotto-server installed next to the program.
    explicit BundledServer(std::filesystem::path server_exe);
    ~BundledServer();  // stops the server (SIGTERM, then SIGKILL), bounded
    BundledServer(const BundledServer&) = delete;
    BundledServer& operator=(const BundledServer&) = delete;

    // Makes our server run `local_model` at `address`: starts it unless something
    // answers there already, and restarts our own one (never another's) when it
    // runs a different model. Returns at once; the server downloads and loads its
    // model in the background.
    void ensure_started(const LoopbackAddress& address, const std::string& local_model);

    BundledStatus status() const;

    // Becomes readable when the status changes (the main loop's wake-up); each
    // change adds to an eventfd counter, read and reset by drain_wake_fd().
    int wake_fd() const;
    void drain_wake_fd();

    // Stops the server now (also done by the destructor).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The sotto-server next to the running program's own executable.
std::filesystem::path bundled_server_path();

}  // namespace sotto

#pragma once
// Child processes for integration tests: the scripted Python WebSocket peers of
// this folder, and command-line runs of the tools. Every wait is bounded.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace sotto::test {

// A scripted peer: /usr/bin/python3 tests/peers/<script> <args...>, which prints
// "PORT <n>" once it listens on 127.0.0.1. Stopped (SIGTERM, then SIGKILL) on
// destruction.
class PeerProcess {
public:
    // Starts the peer and waits at most `timeout` for its port; nullptr on failure
    // (with the reason in *error when given).
    static std::unique_ptr<PeerProcess> start(const std::string& script, const std::vector<std::string>& args,
                                              std::string* error = nullptr,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(15));
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    void stop();

private:
    PeerProcess() = default;
    pid_t pid_ = -1;
    int port_ = 0;
};

// selfhost_peer.py with one scripted behaviour, recording into a temp folder what
// it receives: connections and text messages (record()), audio bytes (audio()).
class SelfhostPeer {
public:
    explicit SelfhostPeer(const std::string& behaviour, const std::vector<std::string>& extra_args = {});
    ~SelfhostPeer();  // stops the peer, removes its folder
    SelfhostPeer(const SelfhostPeer&) = delete;
    SelfhostPeer& operator=(const SelfhostPeer&) = delete;
    bool running() const { return static_cast<bool>(process_); }
    const std::string& start_error() const { return error_; }
    int port() const { return process_ ? process_->port() : 1; }
    // "<scheme>://<host>:<port>/asr"
    std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const;
    std::filesystem::path record_file() const;
    std::vector<std::string> texts_received() const;  // text messages in order
    std::vector<std::size_t> audio_sizes() const;     // binary message sizes in order
    int connections() const;
    std::optional<int> close_code() const;  // code of the client's close frame, once one arrived
    std::string audio() const;              // all audio bytes received

private:
    std::filesystem::path dir_;
    std::unique_ptr<PeerProcess> process_;
    std::string error_;
};

// A loopback TCP port that nothing listens on (bound, then released).
int unused_port();

// The folder holding the peer scripts.
std::filesystem::path peers_dir();

// Writes a self-signed certificate (by default for CN=localhost, names localhost
// and 127.0.0.1) to dir/<stem>.pem and its key to dir/<stem>.key with openssl;
// false on failure.
bool make_self_signed_cert(const std::filesystem::path& dir, const std::string& stem = "cert",
                           const std::string& cn = "localhost",
                           const std::string& alt_names = "DNS:localhost,IP:127.0.0.1");

struct ProcessResult {
    int exit_code = -1;  // -1: killed (time-out) or could not start
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
    std::chrono::milliseconds elapsed{0};
};

// Runs argv[0] with arguments (no shell), with extra environment variables,
// killing it after `timeout`.
ProcessResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout);

// Lines of a text (without line feeds; no empty last line).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace sotto::test

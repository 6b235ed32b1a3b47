#pragma once
// Child processes for integration tests: the scripted Python WebSocket peers of
// this folder, and command-line runs of the tools. Every wait is bounded.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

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
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    void stop() { process_.stop(); }
    // What the peer wrote to its standard error (tracebacks).
    std::string log() const { return process_.err(); }

private:
    PeerProcess() = default;
    ChildProcess process_;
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

// The folder holding the peer scripts.
std::filesystem::path peers_dir();

}  // namespace sotto::test

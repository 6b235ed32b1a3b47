#pragma once
// A private PulseAudio server for one test: its own folder, socket and runtime
// directory. It has a null sink "speaker" (the default sink) and, once added, a
// null sink acting as the microphone whose monitor is the default source. Speech
// made with espeak-ng is played into the microphone with paplay.
//
// Everything it starts (the server, paplay, the keep-alive parec) runs in its own
// process group and is stopped, bounded in time, when the object goes away.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Empty when the server runs; otherwise why it does not.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // The PULSE_SERVER value for clients.
    std::string address() const;

    // Runs pactl against this server (bounded).
    ProcessResult pactl(const std::vector<std::string>& args);

    // Loads a null sink to act as a microphone, makes its monitor the default
    // source and keeps the monitor running. Returns the module index.
    std::optional<std::uint32_t> add_microphone(const std::string& name, const std::string& description,
                                                std::uint32_t rate, int channels, const std::string& format);

    // Writes `text` as speech into a WAV file (espeak-ng) and returns its path.
    std::optional<std::filesystem::path> make_speech(const std::string& text);
    // Starts playing `wav` into the sink `device` without waiting for it.
    bool play(const std::filesystem::path& wav, const std::string& device);
    // Plays `wav` into the sink `device` and returns once all of it has played.
    bool play_to_end(const std::filesystem::path& wav, const std::string& device,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));

    // Kills the server at once (SIGKILL), as a crash would.
    void kill_server();

    // The server's own log (for failure messages).
    std::string log() const;

private:
    ProcessOptions options(std::filesystem::path log = "/dev/null") const;
    ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

    TempDir dir_;
    std::string failure_;
    ChildProcess server_;
    std::vector<ChildProcess> helpers_;  // paplay, parec
    int seq_ = 0;
};

// A PulseAudio address that accepts connections and never answers (a hung
// server). PULSE_SERVER points at it while the object lives, unless
// `point_clients_here` is false (then clients are sent there with address()).
class SilentPulseServer {
public:
    explicit SilentPulseServer(bool point_clients_here = true);
    ~SilentPulseServer();
    SilentPulseServer(const SilentPulseServer&) = delete;
    SilentPulseServer& operator=(const SilentPulseServer&) = delete;
    // Whether it listens (false: socket, bind or listen failed).
    bool ok() const { return fd_ >= 0; }
    // The listening socket (to accept a client's connection and hold it).
    int fd() const { return fd_; }
    // The PULSE_SERVER value for clients.
    std::string address() const { return "unix:" + (dir_.path() / "silent.sock").string(); }
    // Stops listening: the server goes away.
    void close();

private:
    TempDir dir_;
    int fd_ = -1;
    std::optional<ScopedEnv> env_;
};

}  // namespace sotto::test

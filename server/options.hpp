#pragma once
// Settings of the recognition server and its command line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "whisper/linear.hpp"

namespace sotto::server {

enum class EngineKind { Whisper, PocketSphinx };

// "whisper", "pocketsphinx": the --engine values.
const char* engine_name(EngineKind engine);

// The checkpoint a Whisper server loads when no --model is given.
inline constexpr char kDefaultWhisperModel[] = "openai/whisper-base";

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8848;         // 0: any free port
    std::optional<std::string> token;  // access token the start message must carry (a secret)
    std::filesystem::path cert_file;   // TLS certificate chain (PEM); with key_file enables wss
    std::filesystem::path key_file;    // TLS private key (PEM)
    EngineKind engine = EngineKind::Whisper;
    // A hub repository id ("openai/whisper-base") or a model folder; an existing
    // folder wins over a repository of the same name. Empty: the engine's default
    // (kDefaultWhisperModel; the distribution's English PocketSphinx model).
    std::string model;
    bool model_is_folder = false;                   // --model-dir: a folder, never a repository
    int threads = 0;                                // compute threads of all sessions; 0: the cores
    std::optional<whisper::Precision> precision;    // unset: the fastest this CPU runs
    std::size_t max_sessions = 2;                   // recognisers loaded, sessions at once
    std::uint32_t max_seconds = 300;                // audio per session
    std::chrono::milliseconds idle_timeout{30000};  // a client silent this long is dropped
    // From the WebSocket upgrade to a complete start message; trickling bytes does not
    // extend it.
    std::chrono::milliseconds start_timeout{5000};
    std::size_t max_pending = 16;           // connections not yet started (upgrading or awaiting start)
    std::size_t max_per_address = 8;        // open connections from one client address; 0: no limit
    std::uint32_t max_session_seconds = 0;  // wall-clock time per connection; 0: max_seconds + 60
    // Whisper only: English sessions are served by PocketSphinx (the distribution's
    // model) while the neural model is not ready, and a model that cannot be had is
    // tried again every retry_interval instead of ending the server.
    bool english_fallback = false;
    std::chrono::seconds retry_interval{600};
    bool status_lines = false;   // the model's state on standard output, one line per change
    bool download_only = false;  // make the model present, then exit without listening

    // The wall-clock bound of one connection from its upgrade.
    std::chrono::seconds session_limit() const {
        return std::chrono::seconds(max_session_seconds != 0 ? max_session_seconds : max_seconds + 60);
    }

    bool tls() const { return !cert_file.empty(); }
};

struct CommandLine {
    ServerOptions options;
    std::optional<std::filesystem::path> token_file;
    bool help = false;
};

// Parses the arguments after the program name.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// Reads the access token: the file's first line without surrounding blanks. Fails
// when the file cannot be read or the token is empty.
Result<std::string> read_token_file(const std::filesystem::path& path);

// The --help text.
std::string usage_text();

}  // namespace sotto::server

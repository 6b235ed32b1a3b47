#pragma once
// sotto-server as a child process for the server tests.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace sotto::test {

// build/sotto-server --port 0 --engine pocketsphinx plus `args` (a later --engine
// wins), with `env` added to its environment, running until stop() or destruction.
// ready() once it has said that it listens with its model loaded.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {});
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ready() const { return !url_.empty(); }
    const std::string& url() const { return url_; }  // from its "listening on" line
    const std::string& first_line() const { return line_; }
    pid_t pid() const { return process_.pid(); }
    bool alive() { return process_.running(); }
    // Resident memory in KiB (from /proc).
    long rss_kib() const;
    // Everything it logged so far.
    std::string log() const { return process_.err(); }
    // SIGTERM, then waits (bounded); its exit status, -1 when it had to be killed.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    ChildProcess process_;
    std::string url_;
    std::string line_;
};

// The arguments of a server on the smallest Whisper checkpoint, from the hub (the
// shared Hugging Face cache keeps it between tests), on two compute threads.
std::vector<std::string> whisper_tiny_args();

// Why `server`, which did not become ready, could not have: the speech engine is not
// built into this program yet. Empty when it failed for another reason.
std::string engine_missing(const ServerProcess& server);

// Path of a file in the build folder and in the source folder.
std::string build_path(const std::string& name);
std::string source_path(const std::string& name);

}  // namespace sotto::test

#pragma once
// Child processes for the server tests: run a command to completion with a time
// bound, or keep sotto-server running in the background for a test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace sotto::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
    // Standard output as JSON lines (lines that are not JSON are skipped).
    std::vector<nlohmann::json> json_lines() const;
};

// Runs `argv` (argv[0] is a path), capturing both outputs; killed after `timeout`.
// `env` entries ("NAME=value") are added to the environment.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::vector<std::string>& env = {});

// build/sotto-server --port 0 plus `args`, running until stop() or destruction.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ready() const { return !url_.empty(); }
    const std::string& url() const { return url_; }  // from its "listening on" line
    const std::string& first_line() const { return line_; }
    pid_t pid() const { return pid_; }
    bool alive();
    // Resident memory in KiB (from /proc).
    long rss_kib() const;
    // Everything it logged so far.
    std::string log() const;
    // SIGTERM, then waits (bounded); its exit status, -1 when it had to be killed.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string url_;
    std::string line_;
    int exit_code_ = -1;
};

// Path of a file in the build folder and in the source folder.
std::string build_path(const std::string& name);
std::string source_path(const std::string& name);

}  // namespace sotto::test

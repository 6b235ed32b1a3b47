#include "server/process.hpp"

#include <fstream>

namespace sotto::test {

ServerProcess::ServerProcess(std::vector<std::string> args, std::map<std::string, std::string> env) {
    std::vector<std::string> argv{build_path("sotto-server"), "--port", "0", "--engine", "pocketsphinx"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("SPDLOG_LEVEL", "debug");
    process_ = ChildProcess(std::move(argv), {.env = std::move(env)});
    // The first line of standard output says where it listens, once the model is
    // loaded. Loading the decoders takes a few seconds, more under the sanitizers
    // (ThreadSanitizer took over a minute on a loaded machine); a Whisper model may
    // have to be downloaded first.
    const auto line = process_.wait_for_line("", std::chrono::seconds(120) * SOTTO_TEST_SLOWDOWN);
    if (!line) return;
    line_ = *line;
    const std::string prefix = "sotto-server listening on ";
    if (line_.rfind(prefix, 0) == 0) url_ = line_.substr(prefix.size());
}

long ServerProcess::rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int ServerProcess::stop(std::chrono::milliseconds timeout) {
    process_.stop(timeout);
    return process_.exit_code().value_or(-1);
}

// Two compute threads: tests run several at once on a shared machine, where a team
// of one thread per core spins against everything else (goforward.raw's final took
// 9 s with 15 threads on 15 busy cores, 0.5 s with 2).
std::vector<std::string> whisper_tiny_args() {
    return {"--engine", "whisper", "--model", "openai/whisper-tiny", "--threads", "2"};
}

std::string engine_missing(const ServerProcess& server) {
    const auto log = server.log();
    return log.find(": not built yet") != std::string::npos ? "the Whisper engine is not built yet" : "";
}

std::string build_path(const std::string& name) { return std::string(SOTTO_BINARY_DIR) + "/" + name; }
std::string source_path(const std::string& name) { return std::string(SOTTO_SOURCE_DIR) + "/" + name; }

}  // namespace sotto::test

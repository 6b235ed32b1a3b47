#include "server/process.hpp"

#include <fstream>

namespace sotto::test {

ServerProcess::ServerProcess(std::vector<std::string> args) {
    std::vector<std::string> argv{build_path("sotto-server"), "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = ChildProcess(std::move(argv), {.env = {{"SPDLOG_LEVEL", "debug"}}});
    // The first line of standard output says where it listens. Loading the decoders
    // takes a few seconds, more under the sanitizers (ThreadSanitizer took over a
    // minute on a loaded machine).
    const auto line = process_.wait_for_line("", std::chrono::seconds(60) * SOTTO_TEST_SLOWDOWN);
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

std::string build_path(const std::string& name) { return std::string(SOTTO_BINARY_DIR) + "/" + name; }
std::string source_path(const std::string& name) { return std::string(SOTTO_SOURCE_DIR) + "/" + name; }

}  // namespace sotto::test

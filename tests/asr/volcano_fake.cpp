/*
 * Runs the Python fake as a child process and learns its port from the line it prints once
 * listening. Tests then build a URL from that port and read the connection reports back from a
 * JSON-lines file in the object's temporary directory.
 */
#include "volcano_fake.hpp"

#include "support/records.hpp"

namespace sotto::test {

VolcanoFake::VolcanoFake(std::vector<std::string> args, const std::filesystem::path& tls_dir) {
    report_ = dir_.path() / "report.jsonl";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(SOTTO_SOURCE_DIR) + "/tests/peers/volcano_fake.py",
                                     "--report", report_.string()};
    if (!tls_dir.empty()) {
        argv.insert(argv.end(), {"--cert", (tls_dir / "cert.pem").string(), "--key", (tls_dir / "cert.key").string()});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<ChildProcess>(std::move(argv));
    // The prefix is 10 characters, so "LISTENING 8080" yields 8080. Without the line in time,
    // port_ stays 0 and ready() is false.
    if (auto line = proc_->wait_for_line("LISTENING ", std::chrono::seconds(15))) {
        port_ = std::stoi(line->substr(10));
    }
}

std::string VolcanoFake::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/api/v3/sauc/bigmodel_async";
}

std::vector<nlohmann::json> VolcanoFake::reports(std::size_t n, std::chrono::milliseconds timeout) const {
    std::vector<nlohmann::json> out;
    // Rereads the whole file on each attempt; on timeout the caller gets whatever was there.
    wait_until(
        [&] {
            out = read_json_lines(report_);
            return out.size() >= n;
        },
        timeout);
    return out;
}

}  // namespace sotto::test

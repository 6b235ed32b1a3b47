#include "volcano_fake.hpp"

#include <fstream>
#include <sstream>

namespace sotto::test {

VolcanoFake::VolcanoFake(std::vector<std::string> args, const std::filesystem::path& tls_dir) {
    report_ = dir_.path() / "report.jsonl";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(SOTTO_SOURCE_DIR) + "/tests/peers/volcano_fake.py",
                                     "--report", report_.string()};
    if (!tls_dir.empty()) {
        argv.insert(argv.end(), {"--cert", (tls_dir / "cert.pem").string(), "--key", (tls_dir / "key.pem").string()});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<ChildProcess>(std::move(argv));
    if (auto line = proc_->wait_for_line("LISTENING ", std::chrono::seconds(15))) {
        port_ = std::stoi(line->substr(10));
    }
}

std::string VolcanoFake::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/api/v3/sauc/bigmodel_async";
}

std::vector<nlohmann::json> VolcanoFake::reports(std::size_t n, std::chrono::milliseconds timeout) const {
    std::vector<nlohmann::json> out;
    wait_until(
        [&] {
            out.clear();
            std::ifstream in(report_);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
            }
            return out.size() >= n;
        },
        timeout);
    return out;
}

bool make_self_signed_cert(const std::filesystem::path& dir) {
    ChildProcess p({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                    (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
    auto rc = p.wait_exit(std::chrono::seconds(30));
    return rc && *rc == 0;
}

}  // namespace sotto::test

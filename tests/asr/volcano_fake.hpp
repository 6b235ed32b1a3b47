#pragma once
// The local fake of the Volcano service (tests/peers/volcano_fake.py), started for
// one test and stopped with it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/certs.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

class VolcanoFake {
public:
    // `args` are extra command-line arguments (for example {"--mode", "error"}).
    // `tls_dir`, when not empty, holds cert.pem and cert.key (make_self_signed_cert)
    // to serve wss.
    explicit VolcanoFake(std::vector<std::string> args, const std::filesystem::path& tls_dir = {});
    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string& scheme = "ws") const;
    std::string log() const { return proc_->err(); }

    // One JSON object per finished connection; waits (bounded) for at least `n`.
    std::vector<nlohmann::json> reports(std::size_t n = 1,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    TempDir dir_;
    std::filesystem::path report_;
    std::unique_ptr<ChildProcess> proc_;
    int port_ = 0;
};

}  // namespace sotto::test

#include "support/certs.hpp"

#include <chrono>

#include "support/process.hpp"

namespace sotto::test {

std::optional<CertificateFiles> make_self_signed_cert(const std::filesystem::path& dir, const std::string& stem,
                                                      const std::string& cn, const std::string& alt_names) {
    CertificateFiles files{dir / (stem + ".pem"), dir / (stem + ".key")};
    const auto r = run_process(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
         "-addext", "subjectAltName=" + alt_names, "-keyout", files.key.string(), "-out", files.cert.string()},
        std::chrono::seconds(60));
    if (r.exit_code != 0 || !std::filesystem::exists(files.cert) || !std::filesystem::exists(files.key)) {
        return std::nullopt;
    }
    return files;
}

}  // namespace sotto::test

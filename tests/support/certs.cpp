/*
 * Makes short-lived TLS certificates for tests by running the openssl command line tool through
 * run_process, with 60 seconds allowed per run. One function writes a single self-signed pair. The
 * other builds a root, an intermediate and a leaf, where later steps sign with files that earlier
 * steps left in the same directory. Nothing here deletes the results, so the caller decides how
 * long the directory lives.
 */
#include "support/certs.hpp"

#include <chrono>
#include <fstream>
#include <vector>

#include "support/process.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

std::optional<CertificateFiles> make_self_signed_cert(const std::filesystem::path& dir, const std::string& stem,
                                                      const std::string& cn, const std::string& alt_names) {
    CertificateFiles files{dir / (stem + ".pem"), dir / (stem + ".key")};
    const auto r = run_process(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
         "-addext", "subjectAltName=" + alt_names, "-keyout", files.key.string(), "-out", files.cert.string()},
        std::chrono::seconds(60));
    // A timeout or a failed start also gives a nonzero exit code (-1), so these cases end here
    // too.
    if (r.exit_code != 0 || !std::filesystem::exists(files.cert) || !std::filesystem::exists(files.key)) {
        return std::nullopt;
    }
    return files;
}

bool make_private_authority(const std::filesystem::path& dir) {
    const auto file = [&](const std::string& name) { return (dir / name).string(); };
    const auto openssl = [](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        return run_process(args, std::chrono::seconds(60)).exit_code == 0;
    };
    // Each temporary stream is closed at the end of its statement, so the text is on disk before
    // openssl reads it. ca.ext is applied to the intermediate: without CA:TRUE, verifiers would
    // refuse a leaf signed by it.
    std::ofstream(dir / "ca.ext") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
    std::ofstream(dir / "leaf.ext") << "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
    // The && chain stops at the first failure, and the order matters: each signing step needs the
    // request and the issuer's certificate and key from before.
    const bool ok =
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Sotto Test Root",
                 "-keyout", file("ca.key"), "-out", file("ca.pem")}) &&
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Sotto Test Intermediate", "-keyout",
                 file("inter.key"), "-out", file("inter.csr")}) &&
        openssl({"x509", "-req", "-in", file("inter.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                 "-CAcreateserial", "-days", "2", "-extfile", file("ca.ext"), "-out", file("inter.pem")}) &&
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", file("leaf.key"), "-out",
                 file("leaf.csr")}) &&
        openssl({"x509", "-req", "-in", file("leaf.csr"), "-CA", file("inter.pem"), "-CAkey", file("inter.key"),
                 "-CAcreateserial", "-days", "2", "-extfile", file("leaf.ext"), "-out", file("leaf.pem")});
    if (!ok) return false;
    // The leaf comes first because a TLS server's chain file must begin with its own certificate,
    // followed by the issuer.
    std::ofstream(dir / "chain.pem") << read_text(dir / "leaf.pem") << read_text(dir / "inter.pem");
    return true;
}

}  // namespace sotto::test

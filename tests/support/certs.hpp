#pragma once
// Test certificates for TLS peers and servers.

#include <filesystem>
#include <optional>
#include <string>

namespace sotto::test {

struct CertificateFiles {
    std::filesystem::path cert;  // PEM certificate (also what a client pins)
    std::filesystem::path key;   // PEM private key
};

// Writes a self-signed certificate, by default for CN=localhost with the names
// localhost and 127.0.0.1, to dir/<stem>.pem and its key to dir/<stem>.key
// (openssl); nothing when openssl failed.
std::optional<CertificateFiles> make_self_signed_cert(const std::filesystem::path& dir,
                                                      const std::string& stem = "cert",
                                                      const std::string& cn = "localhost",
                                                      const std::string& alt_names = "DNS:localhost,IP:127.0.0.1");

// A private certificate authority in `dir`: root ca.pem, intermediate inter.pem and
// leaf leaf.pem (for localhost and 127.0.0.1), each with its .key, plus chain.pem
// (the leaf, then the intermediate); false when openssl failed.
bool make_private_authority(const std::filesystem::path& dir);

}  // namespace sotto::test

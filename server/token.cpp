/*
 * Both strings are reduced to 32-byte digests first, so inputs of unequal length, empty ones
 * included, still reach CRYPTO_memcmp as two buffers of the same size.
 */
#include "server/token.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

namespace sotto::server {

namespace {
std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}
}  // namespace

bool token_matches(std::string_view expected, std::string_view given) {
    const auto a = digest(expected);
    const auto b = digest(given);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sotto::server

/*
 * Builds the id from 16 random bytes, overwriting the bits the UUID format fixes before printing.
 */
#include "asr/connect_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace sotto::asr {

Result<std::string> make_connect_id() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    // getrandom can deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at `got` until all 16 bytes are filled.
    while (got < b.size()) {
        const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno("Failed to generate connect id", errno);
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    static constexpr char hex[] = "0123456789abcdef";
    // Gives groups of 8-4-4-4-12 digits.
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

}  // namespace sotto::asr

#pragma once
// Access-token check for the start message.

#include <string_view>

namespace sotto::server {

// True when `given` equals `expected`. Both are hashed (SHA-256) and the digests
// compared in constant time, so the time taken does not tell how much of a guess
// was right, nor the token's length.
bool token_matches(std::string_view expected, std::string_view given);

}  // namespace sotto::server

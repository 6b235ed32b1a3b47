// One binary message from the Volcano streaming service, as the client session
// receives it: header, optional sequence, payload size, gzip or plain JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "asr/protocol.hpp"
#include "common/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto response = sotto::asr::parse_server_response(bytes);
    if (!response) {
        // Every failure carries a message the session can show.
        if (response.error().message().empty()) std::abort();
        return 0;
    }
    // A decoded response is one the session can use as it is: its text is shown and
    // typed, so it must be valid UTF-8 (the JSON reader guarantees it).
    if (sotto::to_utf8_lossy(response->text) != response->text) std::abort();
    return 0;
}

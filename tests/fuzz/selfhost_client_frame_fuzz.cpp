// One text message from a client, as the bundled server reads it. A message that
// parses must survive a trip through the client's own writer unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "asr_selfhost/protocol.hpp"

using namespace sotto::asr_selfhost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = parse_client_frame(text);
    if (!frame) {
        if (frame.error().message().empty()) std::abort();
        return 0;
    }
    const std::string written = serialize_client_frame(*frame);
    auto again = parse_client_frame(written);
    if (!again || !(*again == *frame)) {
        std::fprintf(stderr, "client frame changed in a round trip: %s\n", written.c_str());
        std::abort();
    }
    return 0;
}

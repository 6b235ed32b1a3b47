// One text message from a self-hosted recognition server, as the client session
// reads it. A message that parses must survive a trip through the server's own
// writer unchanged: what the bundled server sends is what the client reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "asr_selfhost/protocol.hpp"

using namespace sotto::asr_selfhost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = parse_server_frame(text);
    if (!frame) {
        if (frame.error().message().empty()) std::abort();
        return 0;
    }
    const std::string written = serialize_server_frame(*frame);
    auto again = parse_server_frame(written);
    if (!again || !(*again == *frame)) {
        std::fprintf(stderr, "server frame changed in a round trip: %s\n", written.c_str());
        std::abort();
    }
    return 0;
}

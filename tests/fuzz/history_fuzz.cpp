// history.json text as load_history reads it. A history that loads must come back
// the same after the next append rewrites the file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "history/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = sotto::parse_history(text, "history.json");
    if (!entries) return 0;
    auto written = sotto::serialize_history(*entries);
    if (!written) {
        std::fprintf(stderr, "a loaded history cannot be saved: %s\n", written.error().full().c_str());
        std::abort();
    }
    auto again = sotto::parse_history(*written, "history.json");
    if (!again || !(*again == *entries)) {
        std::fprintf(stderr, "a history changed in a save and load:\n%s\n", written->c_str());
        std::abort();
    }
    (void)sotto::compute_stats(*entries);
    return 0;
}

// config.toml text as Config::load reads it. A file that loads must come back the
// same after the settings window saves it: save writes every key, and the next load
// must see exactly what was saved.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

// toml++ 3.3.0 (Debian 12) reaches __builtin_unreachable in its white-space test
// (is_non_ascii_horizontal_whitespace) for 3019 code points met outside a string:
// U+00A1..U+0499, U+2C5E..U+2FFF, U+3001..U+3057, U+FB26..U+FEFE (its generated
// table has no case for them). That is undefined behaviour inside the library, not in
// this project; the g++ build Debian ships happens to return the right parse error
// ("[\u00D6]": "expected bare key starting character"). Inputs holding any of them
// are skipped so that the campaign can go on past this one finding.
bool toml_whitespace_test_unreachable(char32_t c) {
    if (c <= 0xA0 || c > 0xFEFF || c == 0x3000 || c == 0xFEFF) return false;
    const auto index = (static_cast<std::uint64_t>(c) - 0xA0) / 0x3FA;
    return ((1ull << index) & 0x7FFFFFFFFFFFF75Eull) == 0 && index != 5 && index != 7;
}

bool has_unreachable_code_point(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < text.size()) {
            c = (char32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
        } else if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < text.size()) {
            c = (char32_t{b0} & 0x0F) << 12 | (char32_t{static_cast<unsigned char>(text[i + 1])} & 0x3F) << 6 |
                (static_cast<unsigned char>(text[i + 2]) & 0x3F);
        }
        if (toml_whitespace_test_unreachable(c)) return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (has_unreachable_code_point(text)) return 0;
    auto config = sotto::parse_config(text, "config.toml");
    if (!config) return 0;
    auto written = sotto::serialize_config(*config);
    if (!written) {
        std::fprintf(stderr, "a loaded configuration cannot be saved: %s\n", written.error().full().c_str());
        std::abort();
    }
    auto again = sotto::parse_config(*written, "config.toml");
    if (!again) {
        std::fprintf(stderr, "a saved configuration does not load: %s\n%s\n", again.error().full().c_str(),
                     written->c_str());
        std::abort();
    }
    if (!(*again == *config)) {
        std::fprintf(stderr, "a configuration changed in a save and load:\n%s\n", written->c_str());
        std::abort();
    }
    return 0;
}

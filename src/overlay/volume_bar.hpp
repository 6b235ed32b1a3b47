#pragma once
// The overlay's input-level bar.

#include <cstdint>
#include <string_view>

namespace sotto {

// One of eight constant 8-character bars ("▁░░░░░░░" ... "████████") for an
// input level; total over 0-255.
std::string_view volume_bar(std::uint8_t level);

}  // namespace sotto

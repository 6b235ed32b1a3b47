/*
 * Chooses the unit by the remainder modulo 1000: 90000 gives "90s", 0 gives "0s".
 */
#include "common/duration_text.hpp"

#include <fmt/format.h>

namespace sotto {

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

}  // namespace sotto

/*
 * Tests rising upper limits in order, so level 41 fails the first four and gets "▅████░░░"; above
 * 85 falls through.
 */
#include "overlay/volume_bar.hpp"

namespace sotto {

std::string_view volume_bar(std::uint8_t level) {
    if (level <= 5) return "▁░░░░░░░";
    if (level <= 15) return "▂█░░░░░░";
    if (level <= 25) return "▃██░░░░░";
    if (level <= 40) return "▄███░░░░";
    if (level <= 55) return "▅████░░░";
    if (level <= 70) return "▆█████░░";
    if (level <= 85) return "▇██████░";
    return "████████";
}

}  // namespace sotto

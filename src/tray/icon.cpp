#include "tray/icon.hpp"

#include <algorithm>
#include <cmath>

namespace sotto::tray {

namespace {

// Toward zero, negative and NaN give 0, capped at 255.
std::uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

// Signed distance to an axis-aligned box given |p - centre| - half-size per axis.
float box_distance(float qx, float qy) {
    return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f);
}

}  // namespace

float mic_sdf(float x, float y) {
    const float dx = x - 16.0f;

    // Head: a vertical capsule of radius 3 from (16, 7) to (16, 12).
    const float cy = std::clamp(y, 7.0f, 12.0f);
    const float head = std::sqrt(dx * dx + (y - cy) * (y - cy)) - 3.0f;

    // Holder: the lower half of a ring of radius 5 around (16, 13).
    const float ring = y >= 12.5f ? std::fabs(std::sqrt(dx * dx + (y - 13.0f) * (y - 13.0f)) - 5.0f) - 0.9f : 100.0f;

    // Stem and base: boxes centred at (16, 21) and (16, 24.5).
    const float stem = box_distance(std::fabs(x - 16.0f) - 0.9f, std::fabs(y - 21.0f) - 2.5f);
    const float base = box_distance(std::fabs(x - 16.0f) - 3.5f, std::fabs(y - 24.5f) - 0.8f);

    return std::min(std::min(std::min(head, ring), stem), base);
}

IconImage create_default_icon() {
    IconImage rgba{};
    for (int y = 0; y < kIconSize; ++y) {
        for (int x = 0; x < kIconSize; ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            const float py = static_cast<float>(y) + 0.5f;
            const float d = std::sqrt((px - 16.0f) * (px - 16.0f) + (py - 16.0f) * (py - 16.0f));
            if (!(d < 15.0f)) continue;
            const float coverage = std::clamp(15.0f - d, 0.0f, 1.0f);

            // Disc shaded from blue at the top to violet at the bottom, one-pixel soft rim.
            const float m = py / 32.0f;
            std::uint8_t* p = &rgba[static_cast<std::size_t>(y * kIconSize + x) * 4];
            p[0] = to_byte(66.0f + 42.0f * m);
            p[1] = to_byte(133.0f - 41.0f * m);
            p[2] = to_byte(244.0f - 13.0f * m);
            p[3] = to_byte(coverage * 255.0f);

            // The microphone, blended towards white over half a pixel either side of its edge.
            const float s = mic_sdf(px, py);
            if (s < 0.5f) {
                const float a = std::clamp(0.5f - s, 0.0f, 1.0f) * coverage;
                for (int c = 0; c < 3; ++c) {
                    p[c] = to_byte(255.0f * a + static_cast<float>(p[c]) * (1.0f - a));
                }
            }
        }
    }
    return rgba;
}

}  // namespace sotto::tray

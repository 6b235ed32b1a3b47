#pragma once
// The tray icon's image, drawn at run time: a shaded disc with a white
// microphone on a transparent background. Pure code, bit-exact in 32-bit float.

#include <array>
#include <cstddef>
#include <cstdint>

namespace sotto::tray {

inline constexpr int kIconSize = 32;
inline constexpr std::size_t kIconBytes = kIconSize * kIconSize * 4;

// Rows top to bottom, 4 bytes per pixel: red, green, blue, straight alpha.
using IconImage = std::array<std::uint8_t, kIconBytes>;

// Signed distance (negative inside) from (x, y) to the microphone glyph.
float mic_sdf(float x, float y);

// The 32x32 RGBA image used in every state.
IconImage create_default_icon();

}  // namespace sotto::tray

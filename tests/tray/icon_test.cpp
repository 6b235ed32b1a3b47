// The tray icon's drawing and texts, without a display.

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tray/icon.hpp"
#include "tray/tray_model.hpp"

namespace sotto::tray {
namespace {

// The drawing, written a second time from its description in plain C float
// functions, to check the module's bytes against.
unsigned char reference_byte(float v) {
    // NaN and negative values are caught first, because converting them to an unsigned char could
    // be undefined. The rest is truncated, not rounded: 87.66 gives 87, and 300 gives 255.
    if (std::isnan(v) || v < 0.0f) return 0;
    const float t = truncf(v);
    return t > 255.0f ? 255 : static_cast<unsigned char>(t);
}

float reference_clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A signed distance to the microphone shape, negative inside. Each part has its own distance and
// the smallest wins, which joins the parts. At (16, 16) the head gives 1.0, the ring 1.1, the stem
// 2.5 and the base 7.7, so the result is 1.0: outside.
float reference_glyph(float x, float y) {
    const float dx = x - 16.0f;
    // Clamping y finds the nearest point on a vertical segment from 7 to 12; a radius of 3 around
    // it makes a capsule with its top at y = 4.
    const float cy = reference_clamp(y, 7.0f, 12.0f);
    const float head = sqrtf(dx * dx + (y - cy) * (y - cy)) - 3.0f;
    // A large value that never wins the minimum, so above y = 12.5 the ring is absent and only its
    // lower part is drawn.
    float ring = 100.0f;
    if (y >= 12.5f) ring = fabsf(sqrtf(dx * dx + (y - 13.0f) * (y - 13.0f)) - 5.0f) - 0.9f;
    const float qx = fabsf(x - 16.0f) - 0.9f, qy = fabsf(y - 21.0f) - 2.5f;
    // Distance to a box: the first term counts outside it, the second is negative inside. The base
    // below uses the same form.
    const float stem = hypotf(fmaxf(qx, 0.0f), fmaxf(qy, 0.0f)) + fminf(fmaxf(qx, qy), 0.0f);
    const float bx = fabsf(x - 16.0f) - 3.5f, by = fabsf(y - 24.5f) - 0.8f;
    const float base = hypotf(fmaxf(bx, 0.0f), fmaxf(by, 0.0f)) + fminf(fmaxf(bx, by), 0.0f);
    return fminf(fminf(fminf(head, ring), stem), base);
}

std::vector<unsigned char> reference_icon() {
    // Starts as transparent black, which is what pixels skipped by the loop keep.
    std::vector<unsigned char> out(4096, 0);
    for (int i = 0; i < 1024; ++i) {
        // Half is added to sample at the pixel's centre.
        const float px = static_cast<float>(i % 32) + 0.5f, py = static_cast<float>(i / 32) + 0.5f;
        const float d = sqrtf((px - 16.0f) * (px - 16.0f) + (py - 16.0f) * (py - 16.0f));
        if (d >= 15.0f) continue;
        // The rim fades over the last unit of radius. Pixel (1, 16) lies 14.509 from the centre,
        // so its coverage is 0.491 and its alpha 125.
        const float coverage = reference_clamp(15.0f - d, 0.0f, 1.0f);
        const float m = py / 32.0f;
        unsigned char rgb[3] = {reference_byte(66.0f + 42.0f * m), reference_byte(133.0f - 41.0f * m),
                                reference_byte(244.0f - 13.0f * m)};
        const float s = reference_glyph(px, py);
        if (s < 0.5f) {
            // White blends in over a band one unit wide around the glyph's edge: on the edge
            // itself a is 0.5, from 0.5 inside it is 1, both scaled by coverage.
            const float a = reference_clamp(0.5f - s, 0.0f, 1.0f) * coverage;
            for (unsigned char& c : rgb) c = reference_byte(255.0f * a + static_cast<float>(c) * (1.0f - a));
        }
        out[4 * i] = rgb[0];
        out[4 * i + 1] = rgb[1];
        out[4 * i + 2] = rgb[2];
        out[4 * i + 3] = reference_byte(coverage * 255.0f);
    }
    return out;
}

std::uint64_t fnv1a(const unsigned char* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    // XOR comes before the multiplication, as FNV-1a demands; the product is meant to wrap at 64
    // bits.
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// FNV-1a (64 bit) of all 4096 bytes, computed once from reference_icon() (and
// from a separate Python model rounding every step to single precision).
constexpr std::uint64_t kIconChecksum = 0x5d4bcf7d049ec3d1;

struct Pixel {
    int x, y;
    int r, g, b, a;
};

TEST(TrayIcon, PixelsAtTheCheckedPoints) {
    const IconImage icon = create_default_icon();
    const Pixel
        table
            [] =
                {
                    {0, 0, 0, 0, 0, 0},           {31, 0, 0, 0, 0, 0}, {0, 31, 0, 0, 0, 0},
                    {31, 31, 0, 0, 0, 0},         {16, 0, 0, 0, 0, 0}, {16, 31, 0, 0, 0, 0},
                    {16, 10, 255, 255, 255, 255},  // inside the microphone's head
                    {16, 16, 87, 111, 237, 255},   // inside the holder, off the glyph
                    {1, 16, 87, 111, 237, 125},    // on the rim
                };
    for (const Pixel& p : table) {
        // Rows of 32 pixels, 4 bytes each: (1, 16) starts at (16 * 32 + 1) * 4 = 2052.
        const std::size_t o = static_cast<std::size_t>(p.y * 32 + p.x) * 4;
        EXPECT_EQ((std::vector<int>{icon[o], icon[o + 1], icon[o + 2], icon[o + 3]}),
                  (std::vector<int>{p.r, p.g, p.b, p.a}))
            << "pixel (" << p.x << ", " << p.y << ")";
    }
}

TEST(TrayIcon, EveryByteMatchesTheReferenceDrawing) {
    const IconImage icon = create_default_icon();
    const std::vector<unsigned char> reference = reference_icon();
    // The reference is checked against the fixed sum first, so an edit to it cannot quietly change
    // what the icon is compared with.
    EXPECT_EQ(fnv1a(reference.data(), reference.size()), kIconChecksum);
    for (std::size_t i = 0; i < icon.size(); ++i) {
        // Stops at the first difference and turns the byte index back into a position; a row is
        // 128 bytes.
        ASSERT_EQ(icon[i], reference[i]) << "pixel (" << (i / 4) % 32 << ", " << i / 128 << ") channel " << i % 4;
    }
    EXPECT_EQ(fnv1a(icon.data(), icon.size()), kIconChecksum);
}

TEST(TrayIcon, GlyphDistanceSignsAndTransparentOutsideTheDisc) {
    EXPECT_LT(mic_sdf(16.0f, 10.0f), 0.0f);       // head
    EXPECT_LT(mic_sdf(16.0f, 21.0f), 0.0f);       // stem
    EXPECT_LT(mic_sdf(13.0f, 24.5f), 0.0f);       // base
    // The limit is 0.5 and not 0 because blending already begins at that distance outside the
    // glyph.
    EXPECT_GT(mic_sdf(16.0f, 16.0f), 0.5f);       // between head and holder
    EXPECT_FLOAT_EQ(mic_sdf(16.0f, 0.0f), 4.0f);  // above the head's top at y = 4
    const IconImage icon = create_default_icon();
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - 16.0f, dy = static_cast<float>(y) + 0.5f - 16.0f;
            if (std::sqrt(dx * dx + dy * dy) < 15.0f) continue;
            const std::size_t o = static_cast<std::size_t>(y * 32 + x) * 4;
            // The OR is zero only if all four bytes are, so the colour must be cleared too, not
            // just alpha.
            EXPECT_EQ(icon[o] | icon[o + 1] | icon[o + 2] | icon[o + 3], 0) << x << "," << y;
        }
    }
}

TEST(TrayTexts, TooltipOfEachStateAndTheMenu) {
    EXPECT_EQ(tooltip(TrayState::Idle), "Sotto - 语音输入就绪");
    EXPECT_EQ(tooltip(TrayState::Recording), "Sotto - 正在录音...");
    EXPECT_EQ(tooltip(TrayState::Recognizing), "Sotto - 正在识别...");
    EXPECT_EQ(tooltip(TrayState::Error), "Sotto - 配置异常");
    // Must hold before the entries are indexed below.
    ASSERT_EQ(kMenu.size(), 4u);
    EXPECT_EQ(kMenu[0].id, "settings");
    EXPECT_EQ(kMenu[0].title, "设置...");
    EXPECT_EQ(kMenu[1].id, "copy_last");
    EXPECT_EQ(kMenu[1].title, "复制上次识别结果");
    EXPECT_TRUE(kMenu[2].id.empty());  // separator
    EXPECT_EQ(kMenu[3].id, "exit");
    EXPECT_EQ(kMenu[3].title, "退出");
}

// Recording and recognizing keep their own text even while a note is set, and an empty note falls
// back to the state's usual tooltip.
TEST(TrayTexts, ANoteStandsForTheIdleAndErrorTooltipsOnly) {
    const std::string note = "Sotto - 正在下载语音识别模型 37%";
    EXPECT_EQ(shown_tooltip(TrayState::Idle, note), note);
    EXPECT_EQ(shown_tooltip(TrayState::Error, note), note);
    EXPECT_EQ(shown_tooltip(TrayState::Recording, note), "Sotto - 正在录音...");
    EXPECT_EQ(shown_tooltip(TrayState::Recognizing, note), "Sotto - 正在识别...");
    EXPECT_EQ(shown_tooltip(TrayState::Idle, ""), "Sotto - 语音输入就绪");
    EXPECT_EQ(shown_tooltip(TrayState::Error, ""), "Sotto - 配置异常");
}

}  // namespace
}  // namespace sotto::tray

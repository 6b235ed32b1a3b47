#pragma once
// The recording overlay as a Qt window on X11: frameless, above other windows,
// never focused or activated, transparent for input. Needs a QApplication;
// main thread only.

#include <atomic>

#include "overlay/overlay.hpp"

class QLabel;
class QWidget;

namespace sotto::overlay {

class QtOverlay final : public Overlay {
public:
    QtOverlay() = default;
    ~QtOverlay() override;
    QtOverlay(const QtOverlay&) = delete;
    QtOverlay& operator=(const QtOverlay&) = delete;

    void register_class() override {}
    void show() override;
    void hide() override;
    void update_text(const std::string& text) override;
    void destroy() override;

    // The window while it exists (for tests); null otherwise.
    QWidget* window() const { return overlay_ptr_.load(); }

private:
    std::atomic<QWidget*> overlay_ptr_{nullptr};
    std::atomic<QLabel*> label_ptr_{nullptr};
};

// Window geometry for a primary screen at (x, y) of size width x height: 240x48,
// centred horizontally, its bottom edge 80 pixels above the screen's.
struct OverlayRect {
    int x, y, width, height;
};
OverlayRect overlay_rect(int screen_x, int screen_y, int screen_width, int screen_height);

}  // namespace sotto::overlay

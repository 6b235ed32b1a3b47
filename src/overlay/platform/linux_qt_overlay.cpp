#include "overlay/platform/linux_qt_overlay.hpp"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "overlay/overlay_text.hpp"

// Xlib last: its macros (Status, None, ...) clash with the headers above.
#include <X11/Xlib.h>
#undef Status

namespace sotto::overlay {

namespace {

LogTarget logt("sotto::overlay::platform");

constexpr int kWidth = 240;
constexpr int kHeight = 48;
constexpr int kBottomMargin = 80;
const char* const kInitialText = "🎙️ 正在录音...";
constexpr std::string_view kTextPrefix = "🎙️ ";  // the microphone every text begins with
constexpr int kTextMargin = 8;                    // on each side of a text cut to fit

// Whether a compositing manager runs on the application's X screen; without
// one, translucent pixels come out dark, so the overlay is painted opaque.
bool compositor_running() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr || x11->display() == nullptr) return false;
    xcb_connection_t* c = x11->connection();
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(x11->display()));
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    if (atom == nullptr) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool running = owner != nullptr && owner->owner != XCB_NONE;
    std::free(owner);
    std::free(atom);
    return running;
}

// The window: a plain rectangle of the background colour under the label.
// It bypasses the window manager (override-redirect): a manager would put it in
// a frame of its own, which takes the clicks the empty input shape lets through,
// and might move or focus it.
class OverlayWindow final : public QWidget {
public:
    OverlayWindow()
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                               Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                               Qt::WindowTransparentForInput) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
        setWindowTitle(QStringLiteral("Sotto"));
    }

    // Translucent when a compositor blends it, the same colour opaque otherwise.
    void set_translucent(bool translucent) {
        if (translucent != translucent_) {
            translucent_ = translucent;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), QColor::fromRgbF(0.12f, 0.07f, 0.07f, translucent_ ? 0.78f : 1.0f));
    }

private:
    bool translucent_ = false;
};

QFont label_font() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(16);
    // The microphone (U+1F399) is drawn from the colour emoji font; everything
    // else comes from the system font and fontconfig's fallbacks (CJK).
    font.setFamilies({font.family(), QStringLiteral("Noto Color Emoji")});
    return font;
}

}  // namespace

OverlayRect overlay_rect(int screen_x, int screen_y, int screen_width, int screen_height) {
    return {screen_x + (screen_width - kWidth) / 2, screen_y + screen_height - kBottomMargin - kHeight, kWidth,
            kHeight};
}

QtOverlay::~QtOverlay() { destroy(); }

void QtOverlay::show() {
    QWidget* existing = overlay_ptr_.load();
    if (existing == nullptr) {
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;  // nowhere to show it
        auto* window = new OverlayWindow();
        window->set_translucent(compositor_running());
        QRect screen(0, 0, 1280, 800);
        if (QScreen* primary = QGuiApplication::primaryScreen()) screen = primary->geometry();
        const OverlayRect r = overlay_rect(screen.x(), screen.y(), screen.width(), screen.height());
        window->setGeometry(r.x, r.y, r.width, r.height);

        auto* label = new QLabel(QString::fromUtf8(kInitialText), window);
        label->setGeometry(0, 0, kWidth, kHeight);
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
        label->setFont(label_font());
        label->setFocusPolicy(Qt::NoFocus);
        label->setTextInteractionFlags(Qt::NoTextInteraction);

        window->show();
        window->raise();
        overlay_ptr_.store(window);
        label_ptr_.store(label);
        logt->debug("Overlay window shown");
        return;
    }
    if (QLabel* label = label_ptr_.load()) label->setText(QString::fromUtf8(kInitialText));
    static_cast<OverlayWindow*>(existing)->set_translucent(compositor_running());
    existing->show();
    existing->raise();
}

void QtOverlay::hide() {
    QWidget* window = overlay_ptr_.load();
    if (window == nullptr) return;
    window->hide();
    logt->debug("Overlay window hidden");
}

void QtOverlay::update_text(const std::string& text) {
    QLabel* label = label_ptr_.load();
    if (label == nullptr) return;
    // A label centres a text wider than itself and so cuts it at both ends; a
    // growing partial text keeps its newest words instead, behind the microphone.
    const QFontMetrics metrics(label->font());
    const TextWidth width = [&metrics](std::string_view t) {
        return metrics.horizontalAdvance(QString::fromUtf8(t.data(), static_cast<qsizetype>(t.size())));
    };
    const std::string_view all(text);
    const std::string_view prefix = all.starts_with(kTextPrefix) ? kTextPrefix : std::string_view();
    const std::string shown = fit_overlay_text(prefix, all.substr(prefix.size()), width, kWidth - 2 * kTextMargin);
    label->setText(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())));
}

void QtOverlay::destroy() {
    QWidget* window = overlay_ptr_.exchange(nullptr);
    label_ptr_.store(nullptr);
    if (window == nullptr) return;
    window->close();
    delete window;
}

}  // namespace sotto::overlay

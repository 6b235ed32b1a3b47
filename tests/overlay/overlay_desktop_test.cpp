// The recording overlay under Xvfb with a window manager: where it sits, that it
// never takes the focus from the window the user types into, that clicks pass
// through it, its colours with and without a compositor, and its lifecycle.

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "overlay/platform/linux_qt_overlay.hpp"
#include "overlay/volume_bar.hpp"
#include "support/qt_app.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

// Xlib last: its macros (Status, None, ...) clash with the headers above.
#include <X11/Xlib.h>
#undef Status

// Under LeakSanitizer: libdbus, loaded by Qt, keeps a buffer until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace sotto::overlay {
namespace {

using namespace std::chrono_literals;
using test::pump_until;
using test::run_pumping;

const QString kInitial = QString::fromUtf8("🎙️ 正在录音...");

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

// Where the server has the window, in root coordinates, and whether it is mapped.
Rect server_rect(Display* d, Window w) {
    Rect r;
    XWindowAttributes attrs{};
    if (XGetWindowAttributes(d, w, &attrs) == 0) return r;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &r.x, &r.y, &child);
    r.width = attrs.width;
    r.height = attrs.height;
    r.viewable = attrs.map_state == IsViewable;
    return r;
}

Window focused_window(Display* d) {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d, &w, &revert);
    return w;
}

std::filesystem::path artefact(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(SOTTO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    return dir / name;
}

// A display with a window manager, an application and our own X connection.
class OverlayDesktop {
public:
    explicit OverlayDesktop(int width = 1280, int height = 800) : x(width, height) {
        if (!x.ok()) return;
        wm_ok = x.start_window_manager();
        app.emplace();
        d = XOpenDisplay(nullptr);
    }
    ~OverlayDesktop() {
        if (d != nullptr) XCloseDisplay(d);
    }
    bool ok() const { return x.ok() && wm_ok && d != nullptr; }

    Window id(QWidget* w) const { return static_cast<Window>(w->winId()); }
    bool wait_viewable(QWidget* w, bool viewable = true) {
        return pump_until([&] { return server_rect(d, id(w)).viewable == viewable; });
    }
    // Shows `overlay` and waits until it is on screen; where it is then (nothing
    // when it never appeared).
    std::optional<Rect> show_overlay(QtOverlay& overlay) {
        overlay.show();
        if (overlay.window() == nullptr || !wait_viewable(overlay.window())) return std::nullopt;
        return server_rect(d, id(overlay.window()));
    }
    // The screen as the user sees it; also kept as a test artefact. Taken into a
    // private file first, so that two runs of the test at once do not mix.
    QImage grab(const std::string& name) {
        const std::filesystem::path path = shots.path() / name;
        if (!x.screenshot(path.string())) return {};
        std::error_code ec;
        std::filesystem::copy_file(path, artefact(name), std::filesystem::copy_options::overwrite_existing, ec);
        return QImage(QString::fromStdString(path.string()));
    }

    test::XDisplay x;
    test::TempDir shots;
    bool wm_ok = false;
    std::optional<test::QtTestApp> app;
    Display* d = nullptr;
};

// An ordinary application window under the overlay: white, with a line edit
// holding the keyboard focus, counting the mouse presses it receives.
class TargetWindow : public QWidget {
public:
    TargetWindow() {
        setWindowTitle("target");
        setStyleSheet("background: white;");
        auto* layout = new QVBoxLayout(this);
        edit = new QLineEdit(this);
        layout->addWidget(edit);
        layout->addStretch();
    }
    QLineEdit* edit;
    int presses = 0;
    QPoint last_press;

protected:
    void mousePressEvent(QMouseEvent* e) override {
        ++presses;
        last_press = e->globalPosition().toPoint();
    }
};

// Shows `target` over the whole (default-sized) screen and waits until it is on screen.
bool show_full_screen(OverlayDesktop& desk, TargetWindow& target) {
    target.setGeometry(0, 0, 1280, 800);
    target.show();
    return desk.wait_viewable(&target);
}

bool near(QRgb pixel, int r, int g, int b, int tolerance) {
    return std::abs(qRed(pixel) - r) <= tolerance && std::abs(qGreen(pixel) - g) <= tolerance &&
           std::abs(qBlue(pixel) - b) <= tolerance;
}

std::string rgb_text(QRgb p) {
    return std::to_string(qRed(p)) + "," + std::to_string(qGreen(p)) + "," + std::to_string(qBlue(p));
}

TEST(OverlayDesktop, CentredNearTheBottomOnScreensOfTwoSizes) {
    struct Case {
        int width, height;
    };
    for (const Case c : {Case{1280, 800}, Case{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        OverlayDesktop desk(c.width, c.height);
        ASSERT_TRUE(desk.ok()) << desk.x.failure();
        QtOverlay overlay;
        const std::optional<Rect> shown = desk.show_overlay(overlay);
        ASSERT_TRUE(shown.has_value());
        const Rect r = *shown;
        EXPECT_EQ(r.x, (c.width - 240) / 2);
        EXPECT_EQ(r.y, c.height - 80 - 48);
        EXPECT_EQ(r.width, 240);
        EXPECT_EQ(r.height, 48);
        overlay.destroy();
    }
    const OverlayRect offset = overlay_rect(1920, 0, 1440, 900);  // a primary screen right of another
    EXPECT_EQ(offset.x, 1920 + 600);
    EXPECT_EQ(offset.y, 900 - 128);
}

TEST(OverlayDesktop, KeepsTheFocusInTheTargetAndLetsClicksThrough) {
    OverlayDesktop desk;
    ASSERT_TRUE(desk.ok()) << desk.x.failure();
    TargetWindow target;
    target.setGeometry(0, 0, 1280, 800);
    target.show();
    target.activateWindow();
    target.edit->setFocus();
    ASSERT_TRUE(desk.wait_viewable(&target));
    ASSERT_TRUE(pump_until([&] { return target.edit->hasFocus() && focused_window(desk.d) == desk.id(&target); }));

    QtOverlay overlay;
    const std::optional<Rect> shown = desk.show_overlay(overlay);
    ASSERT_TRUE(shown.has_value());
    overlay.update_text("🎙️ " + std::string(volume_bar(60)));
    // Keystrokes during the recording still go to the line edit.
    ASSERT_TRUE(run_pumping({"xdotool", "type", "--delay", "20", "abc"}));
    EXPECT_TRUE(pump_until([&] { return target.edit->text() == "abc"; })) << target.edit->text().toStdString();
    EXPECT_EQ(focused_window(desk.d), desk.id(&target));
    EXPECT_EQ(QApplication::focusWidget(), target.edit);
    EXPECT_EQ(QApplication::activeWindow(), &target);

    // A click at the overlay's centre lands in the window below it.
    const Rect r = *shown;
    const QPoint centre(r.x + r.width / 2, r.y + r.height / 2);
    ASSERT_TRUE(
        run_pumping({"xdotool", "mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"}));
    EXPECT_TRUE(pump_until([&] { return target.presses == 1; }));
    EXPECT_EQ(target.last_press, centre);

    // Showing it again for the next recording does not take the focus either.
    overlay.hide();
    ASSERT_TRUE(desk.wait_viewable(overlay.window(), false));
    overlay.show();
    ASSERT_TRUE(desk.wait_viewable(overlay.window()));
    ASSERT_TRUE(run_pumping({"xdotool", "type", "--delay", "20", "d"}));
    EXPECT_TRUE(pump_until([&] { return target.edit->text() == "abcd"; })) << target.edit->text().toStdString();
    EXPECT_EQ(focused_window(desk.d), desk.id(&target));
}

TEST(OverlayDesktop, TranslucentWithACompositorAndTheSameColourOpaqueWithout) {
    OverlayDesktop desk;
    ASSERT_TRUE(desk.ok()) << desk.x.failure();
    TargetWindow target;  // white behind the overlay
    ASSERT_TRUE(show_full_screen(desk, target));

    QtOverlay overlay;
    const std::optional<Rect> shown = desk.show_overlay(overlay);
    ASSERT_TRUE(shown.has_value());
    const Rect r = *shown;
    // A pixel inside the overlay once it is drawn there: off the white behind it,
    // and the same in two screenshots running.
    auto settled_pixel = [&](const std::string& name) {
        std::optional<QRgb> last, settled;
        pump_until([&] {
            // Repainted as the level bar does many times a second while recording:
            // xcompmgr draws a window only once it has seen it damaged, and a paint
            // that came before it started watching the new window is never shown.
            overlay.window()->update();
            const QImage shot = desk.grab(name);
            if (shot.isNull()) return false;
            const QRgb p = shot.pixel(r.x + 3, r.y + 3);
            if (p != qRgb(255, 255, 255) && last == p) settled = p;
            last = p;
            return settled.has_value();
        });
        return settled;
    };

    // No compositor: (0.12, 0.07, 0.07) at full opacity.
    const std::optional<QRgb> plain = settled_pixel("overlay-opaque.png");
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(near(*plain, 31, 18, 18, 2)) << rgb_text(*plain);

    // With one: the same colour at alpha 0.78 over the white window.
    ASSERT_TRUE(desk.x.start_compositor());
    // Shown again under the compositor, each step seen by the X server first.
    overlay.hide();
    ASSERT_TRUE(desk.wait_viewable(overlay.window(), false));
    ASSERT_TRUE(desk.show_overlay(overlay).has_value());
    const std::optional<QRgb> mixed = settled_pixel("overlay-translucent.png");
    ASSERT_TRUE(mixed.has_value());
    EXPECT_TRUE(near(*mixed, 80, 70, 70, 4)) << rgb_text(*mixed);
}

TEST(OverlayDesktop, LifecycleFromAbsentThroughVisibleAndHiddenBackToAbsent) {
    OverlayDesktop desk;
    ASSERT_TRUE(desk.ok()) << desk.x.failure();
    test::LogCapture logs;
    LogTarget("sotto::overlay::platform")->set_level(spdlog::level::debug);
    auto count = [&](const std::string& needle) {
        int n = 0;
        for (const std::string& line : logs.lines()) n += line.find(needle) != std::string::npos;
        return n;
    };
    auto label_text = [&](QtOverlay& o) { return o.window()->findChild<QLabel*>()->text(); };

    QtOverlay overlay;
    // Absent: text and hide change nothing and create nothing.
    overlay.update_text("🎙️ x");
    overlay.hide();
    overlay.destroy();
    EXPECT_EQ(overlay.window(), nullptr);
    EXPECT_TRUE(logs.lines().empty());

    overlay.show();
    ASSERT_NE(overlay.window(), nullptr);
    ASSERT_TRUE(desk.wait_viewable(overlay.window()));
    EXPECT_EQ(label_text(overlay), kInitial);
    EXPECT_EQ(count("Overlay window shown"), 1);
    overlay.update_text("🎙️ 你好世界");
    EXPECT_EQ(label_text(overlay), QString::fromUtf8("🎙️ 你好世界"));

    // Hidden: hide logs every time; text still replaced, the window stays hidden.
    QWidget* first = overlay.window();
    overlay.hide();
    overlay.hide();
    EXPECT_EQ(count("Overlay window hidden"), 2);
    ASSERT_TRUE(desk.wait_viewable(first, false));
    overlay.update_text("🎙️ 再见");
    EXPECT_EQ(label_text(overlay), QString::fromUtf8("🎙️ 再见"));
    EXPECT_FALSE(first->isVisible());

    // The next recording reuses the window with the initial text, unlogged.
    overlay.show();
    EXPECT_EQ(overlay.window(), first);
    EXPECT_EQ(label_text(overlay), kInitial);
    ASSERT_TRUE(desk.wait_viewable(first));
    EXPECT_EQ(count("Overlay window shown"), 1);

    // Destroy twice; a show afterwards makes a new window.
    const Window old_id = desk.id(first);
    overlay.destroy();
    overlay.destroy();
    EXPECT_EQ(overlay.window(), nullptr);
    EXPECT_TRUE(pump_until([&] { return !server_rect(desk.d, old_id).viewable; }));
    overlay.update_text("🎙️ nothing");
    overlay.show();
    ASSERT_NE(overlay.window(), nullptr);
    EXPECT_EQ(label_text(overlay), kInitial);
    EXPECT_EQ(count("Overlay window shown"), 2);
    LogTarget("sotto::overlay::platform")->set_level(spdlog::level::info);
}

// Pictures of the overlay as a user sees it during a dictation, for a look by eye:
// the level bar, then partial Chinese text.
TEST(OverlayDesktop, ScreenshotsOfTheLevelBarAndPartialText) {
    OverlayDesktop desk;
    ASSERT_TRUE(desk.ok()) << desk.x.failure();
    ASSERT_TRUE(desk.x.start_compositor());
    TargetWindow target;
    target.edit->setText("Sotto");
    ASSERT_TRUE(show_full_screen(desk, target));

    QtOverlay overlay;
    const std::optional<Rect> shown = desk.show_overlay(overlay);
    ASSERT_TRUE(shown.has_value());
    const Rect r = *shown;
    const std::string crop = "320x88+" + std::to_string(r.x - 40) + "+" + std::to_string(r.y - 20);
    auto shoot = [&](const std::string& name) {
        pump_until([] { return false; }, 400ms);  // painted and composited
        return desk.x.run({"import", "-window", "root", "-crop", crop, "+repage", artefact(name).string()}, 30s)
            .has_value();
    };
    overlay.update_text("🎙️ " + std::string(volume_bar(60)));
    EXPECT_TRUE(shoot("overlay-level.png"));
    overlay.update_text("🎙️ 今天天气很好");
    EXPECT_TRUE(shoot("overlay-text.png"));
}

TEST(OverlayDesktop, ALongPartialTextShowsItsEndWithinTheWindow) {
    OverlayDesktop desk;
    ASSERT_TRUE(desk.ok()) << desk.x.failure();
    QtOverlay overlay;
    const std::optional<Rect> shown = desk.show_overlay(overlay);
    ASSERT_TRUE(shown.has_value());
    QLabel* label = overlay.window()->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    const struct {
        const char* shot;
        std::string text;
        std::string end;  // what the newest words must show
    } cases[] = {
        {"overlay-long-zh.png", "我们明天早上九点在公司门口集合，然后一起去公园散步，晚上再去吃火锅", "晚上再去吃火锅"},
        {"overlay-long-en.png", "so we meet at nine tomorrow morning at the office door and walk to the park",
         "the park"},
        {"overlay-long-mixed.png", "这个函数用 Python 写的，然后我们把它移植到 C++ 里面去了", "里面去了"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        overlay.update_text("🎙️ " + c.text);
        const std::string text = label->text().toStdString();
        ASSERT_TRUE(text.starts_with("🎙️ …")) << text;
        EXPECT_TRUE(text.ends_with(c.end)) << text;
        EXPECT_TRUE(c.text.ends_with(text.substr(std::string("🎙️ …").size()))) << "whole characters: " << text;
        EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), 240 - 16) << text;

        // On screen: the text's ink stays off the window's left and right edges.
        pump_until([] { return false; }, 300ms);  // painted
        const QImage shot = desk.grab(c.shot);
        ASSERT_FALSE(shot.isNull());
        auto ink_in_columns = [&](int from, int to) {
            for (int x = shown->x + from; x < shown->x + to; ++x) {
                for (int y = shown->y; y < shown->y + shown->height; ++y) {
                    if (qGray(shot.pixel(x, y)) > 128) return true;
                }
            }
            return false;
        };
        EXPECT_FALSE(ink_in_columns(0, 4)) << "cut at the left edge";
        EXPECT_FALSE(ink_in_columns(shown->width - 4, shown->width)) << "cut at the right edge";
        EXPECT_TRUE(ink_in_columns(20, shown->width - 20)) << "the text is drawn";
    }
    // A text that fits is shown as it is.
    overlay.update_text("🎙️ 今天天气很好");
    EXPECT_EQ(label->text(), QString::fromUtf8("🎙️ 今天天气很好"));
}

TEST(OverlayDesktop, WithoutAQtApplicationNothingIsShown) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    QtOverlay overlay;
    overlay.show();
    overlay.update_text("🎙️ x");
    overlay.hide();
    EXPECT_EQ(overlay.window(), nullptr);
    overlay.destroy();
}

}  // namespace
}  // namespace sotto::overlay

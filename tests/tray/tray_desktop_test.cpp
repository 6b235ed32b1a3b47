// The tray icon in a real tray host (trayer, XEmbed) under Xvfb: embedding, the
// tooltip, the menu on a click, menu events in order, and start-up without a host.

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QToolTip>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/qt_app.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"
#include "tray/platform/linux_qt_tray.hpp"

// Xlib last: its macros (Status, None, ...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

// Under LeakSanitizer: libdbus, loaded by Qt, keeps a buffer until exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace sotto::tray {
namespace {

using namespace std::chrono_literals;
using test::pump_until;
using test::run_pumping;

// Our own Xlib connection, to look at the window tree as the server has it.
class XView {
public:
    XView() : d_(XOpenDisplay(nullptr)) {}
    ~XView() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    Display* get() const { return d_; }

    Window parent(Window w) const {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d_, w, &root, &parent, &children, &n) == 0) return 0;
        if (children != nullptr) XFree(children);
        return parent;
    }
    // The class names of `w` and all its ancestors below the root.
    std::string ancestor_classes(Window w) const {
        std::string out;
        const Window root = DefaultRootWindow(d_);
        for (Window a = w; a != 0 && a != root; a = parent(a)) {
            XClassHint hint{};
            if (XGetClassHint(d_, a, &hint) != 0) {
                out += std::string(hint.res_name) + "/" + hint.res_class + " ";
                XFree(hint.res_name);
                XFree(hint.res_class);
            }
        }
        return out;
    }
    // The centre of `w` in root coordinates, once it is viewable at a usable size
    // (a tray host lays out a new icon in several steps).
    std::optional<std::pair<int, int>> centre(Window w) const {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(d_, w, &attrs) == 0 || attrs.map_state != IsViewable || attrs.width < 16) {
            return std::nullopt;
        }
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d_, w, DefaultRootWindow(d_), attrs.width / 2, attrs.height / 2, &x, &y, &child);
        return std::pair{x, y};
    }

private:
    Display* d_;
};

// Qt's window for the XEmbed icon.
QWidget* icon_widget() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (std::string(w->metaObject()->className()) == "QSystemTrayIconSys") return w;
    }
    return nullptr;
}

// The icon's window once the tray host has embedded it (reparented into itself).
std::optional<Window> embedded_icon(const XView& xv) {
    QWidget* w = icon_widget();
    if (w == nullptr) return std::nullopt;
    const Window id = static_cast<Window>(w->winId());
    if (xv.ancestor_classes(id).find("trayer") == std::string::npos) return std::nullopt;
    return id;
}

bool click(int x, int y, int button) {
    return run_pumping({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

QMenu* open_menu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

// Clicks the menu item titled `title` in the open menu; true once the menu closed.
bool choose(const QString& title) {
    QMenu* menu = open_menu();
    if (menu == nullptr) return false;
    for (QAction* a : menu->actions()) {
        if (a->text() != title) continue;
        const QPoint c = menu->mapToGlobal(menu->actionGeometry(a).center());
        return click(c.x(), c.y(), 1) && pump_until([] { return open_menu() == nullptr; });
    }
    return false;
}

std::filesystem::path artefact(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(SOTTO_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    return dir / name;
}

TEST(TrayDesktop, IconSitsInTheTrayHostShowsItsTooltipAndDeliversMenuChoicesInOrder) {
    test::XDisplay x;
    ASSERT_TRUE(x.ok()) << x.failure();
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // XEmbed, not StatusNotifierItem
    ASSERT_TRUE(x.start_tray_host());
    test::LogCapture logs;
    test::QtTestApp app;
    XView xv;
    ASSERT_NE(xv.get(), nullptr);

    QtTray tray;
    Result<std::unique_ptr<TrayIcon>> icon = tray.create_tray();
    ASSERT_TRUE(icon) << icon.error().full();
    EXPECT_TRUE(logs.contains("System tray icon created"));
    EXPECT_FALSE(logs.contains("No system tray host"));

    std::optional<Window> embedded;
    ASSERT_TRUE(pump_until([&] { return (embedded = embedded_icon(xv)).has_value(); }))
        << "icon not embedded; ancestors: "
        << (icon_widget() ? xv.ancestor_classes(static_cast<Window>(icon_widget()->winId())) : "no icon window");
    // Where the icon settles: the same centre twice, 200 ms apart.
    std::optional<std::pair<int, int>> at;
    ASSERT_TRUE(pump_until([&] {
        const auto before = xv.centre(*embedded);
        pump_until([] { return false; }, 200ms);
        at = xv.centre(*embedded);
        return before.has_value() && before == at;
    }));
    const auto [ix, iy] = *at;

    // Hovering shows the tooltip of the state last set.
    (*icon)->update_tray_state(TrayState::Recording);
    (*icon)->update_tray_state(TrayState::Recording);
    ASSERT_TRUE(run_pumping({"xdotool", "mousemove", std::to_string(ix), std::to_string(iy)}));
    EXPECT_TRUE(pump_until([] { return QToolTip::isVisible() && QToolTip::text() == "Sotto - 正在录音..."; }))
        << QToolTip::text().toStdString();
    pump_until([] { return false; }, 300ms);  // painted
    EXPECT_TRUE(
        x.run({"import", "-window", "root", "-crop", "260x80+1020+0", "+repage", artefact("tray.png").string()}, 30s));

    // A left click opens the menu: 设置..., 复制上次识别结果, a separator, 退出.
    ASSERT_TRUE(click(ix, iy, 1));
    ASSERT_TRUE(pump_until([] { return open_menu() != nullptr; }));
    const QList<QAction*> actions = open_menu()->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "设置...");
    EXPECT_EQ(actions[1]->text(), "复制上次识别结果");
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "退出");
    pump_until([] { return false; }, 300ms);  // let the menu paint before the picture
    EXPECT_TRUE(x.run(
        {"import", "-window", "root", "-crop", "260x140+1020+0", "+repage", artefact("tray-menu.png").string()}, 30s));
    ASSERT_TRUE(choose("设置..."));

    // A right click opens it too; both choices wait in the queue, in order.
    ASSERT_TRUE(click(ix, iy, 3));
    ASSERT_TRUE(pump_until([] { return open_menu() != nullptr; }));
    ASSERT_TRUE(choose("退出"));
    EXPECT_EQ(tray.try_recv_menu_event(), "settings");
    EXPECT_EQ(tray.try_recv_menu_event(), "exit");
    EXPECT_EQ(tray.try_recv_menu_event(), std::nullopt);

    // The icon leaves the tray with its handle.
    icon->reset();
    EXPECT_TRUE(pump_until([&] { return !embedded_icon(xv).has_value(); }));
}

TEST(TrayDesktop, WithoutTrayHostStartsWithAWarningAndShowsTheIconWhenAHostAppears) {
    test::XDisplay x;
    ASSERT_TRUE(x.ok()) << x.failure();
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::LogCapture logs;
    test::QtTestApp app;
    XView xv;

    QtTray tray;
    Result<std::unique_ptr<TrayIcon>> icon = tray.create_tray();
    ASSERT_TRUE(icon) << icon.error().full();
    EXPECT_TRUE(logs.contains("WARN"));
    EXPECT_TRUE(logs.contains("No system tray host is running"));
    EXPECT_TRUE(logs.contains("System tray icon created"));
    (*icon)->update_tray_state(TrayState::Error);  // no host: nothing to fail
    EXPECT_EQ(tray.try_recv_menu_event(), std::nullopt);

    ASSERT_TRUE(x.start_tray_host());
    EXPECT_TRUE(pump_until([&] { return embedded_icon(xv).has_value(); }));
}

TEST(TrayDesktop, WithoutAQtApplicationRunsWithoutTheIcon) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    test::LogCapture logs;
    QtTray tray;
    Result<std::unique_ptr<TrayIcon>> icon = tray.create_tray();
    ASSERT_TRUE(icon) << icon.error().full();
    (*icon)->update_tray_state(TrayState::Recording);
    EXPECT_TRUE(logs.contains("No Qt application"));
    EXPECT_EQ(tray.try_recv_menu_event(), std::nullopt);
}

}  // namespace
}  // namespace sotto::tray

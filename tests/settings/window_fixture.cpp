/*
 * Runs the settings window on the main thread while a helper thread works it with xdotool and
 * looks at its widgets through calls queued to the main thread. The tests of a suite share one
 * display and one QApplication, both held in `gui`. The main thread has to keep handling events
 * until the script has ended, because the helper blocks on its queued lookups. A click first asks
 * the main thread where a control is, then sends the input from the helper.
 */
#include "settings/window_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <QCheckBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

namespace sotto::settings::test_window {

namespace {

// Qt binds to one display for the life of the process.
struct Gui {
    // Members are destroyed in reverse order, so the application goes before the display it is
    // connected to.
    test::XDisplay display;
    std::unique_ptr<QApplication> app;
};
Gui* gui = nullptr;

// QApplication keeps references to argc and argv, so they need static storage and not locals of
// SetUpTestSuite.
int qt_argc = 1;
char qt_arg0[] = "test_settings_window";
char* qt_argv[] = {qt_arg0, nullptr};

}  // namespace

QDialog* settings_window() {
    // The list holds hidden top-level widgets too, so the name alone would not prove that the
    // window is open.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("sotto_settings") && w->isVisible()) return static_cast<QDialog*>(w);
    return nullptr;
}

int open_settings_windows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("sotto_settings") && w->isVisible()) ++n;
    return n;
}

void SettingsWindowTest::SetUpTestSuite() {
    gui = new Gui;
    // Without a display QApplication would abort the process; leaving `app` null lets SetUp report
    // the failure in each test instead.
    if (!gui->display.ok()) return;
    gui->display.start_window_manager();
    gui->app = std::make_unique<QApplication>(qt_argc, qt_argv);
    // Tests open and close the window repeatedly in one process, so closing the last one must not
    // quit the application.
    QApplication::setQuitOnLastWindowClosed(false);
}

void SettingsWindowTest::TearDownTestSuite() {
    if (gui != nullptr) gui->app.reset();
    delete gui;
    gui = nullptr;
}

void SettingsWindowTest::SetUp() {
    ASSERT_TRUE(gui->display.ok()) << gui->display.failure();
    ASSERT_TRUE(gui->app);
}

test::XDisplay& SettingsWindowTest::x() { return gui->display; }

void SettingsWindowTest::run_with(const std::function<void()>& script) { run_with(window, script); }

void SettingsWindowTest::run_with(SettingsWindow& settings, const std::function<void()>& script) {
    run_main([&] { settings.open(); }, script);
}

void SettingsWindowTest::run_main(const std::function<void()>& block, const std::function<void()>& script) {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // The timer belongs to this thread and fires only while `block` runs an event loop.
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "the settings window was still open after 90 s";
        if (QDialog* w = settings_window()) w->reject();
    });
    watchdog.start(90s);
    std::atomic<bool> script_done{false};
    std::thread helper([&] {
        // A failed ASSERT only returns from the script, so the flag below is still set and the
        // wait ends.
        script();
        script_done = true;
    });
    block();
    // The loop below handles events too and could otherwise still deliver the timeout.
    watchdog.stop();
    // Anything the script still asks of the main thread is answered while it ends.
    while (!script_done) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    helper.join();
}

bool SettingsWindowTest::wait_main(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    // A call that gets no answer counts as a condition not yet met.
    return test::wait_until([&] { return on_main(cond).value_or(false); }, timeout);
}

bool SettingsWindowTest::wait_active() {
    const auto active = [] {
        QDialog* w = settings_window();
        return w != nullptr && w->isActiveWindow() && QApplication::focusWidget() != nullptr;
    };
    if (wait_main(active, 5s)) return true;
    // A window manager may hold back the focus from a window that opened without a
    // user's action on the display (here there is none before it); a click on the
    // window, away from its controls, gives it the focus as it would for a user.
    const auto spot = on_main([]() -> std::optional<QPoint> {
        QDialog* w = settings_window();
        if (w == nullptr) return std::nullopt;
        return w->mapToGlobal(QPoint(w->width() / 2, 4));
    });
    // The outer optional is empty when the main thread did not answer, the inner one when no
    // window is open.
    if (!spot || !*spot) return false;
    std::fprintf(stderr, "The settings window was not focused on opening; clicking it\n");
    click_at(**spot);
    return wait_main(active);
}

void SettingsWindowTest::key(const std::string& keys) {
    std::vector<std::string> argv = {"xdotool", "key", "--delay", "30"};
    std::size_t at = 0;
    while (at < keys.size()) {
        // At the last name find returns npos, which min cuts to the length; "Down Tab End" gives
        // three arguments, and repeated spaces add none.
        const std::size_t end = std::min(keys.find(' ', at), keys.size());
        if (end > at) argv.push_back(keys.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_TRUE(x().run(argv)) << keys;
}

void SettingsWindowTest::type(const std::string& text) {
    // The "--" keeps text such as "-changed" from being read as an option.
    EXPECT_TRUE(x().run({"xdotool", "type", "--delay", "30", "--", text})) << text;
}

void SettingsWindowTest::click_at(QPoint global) {
    EXPECT_TRUE(
        x().run({"xdotool", "mousemove", std::to_string(global.x()), std::to_string(global.y()), "click", "1"}));
}

void SettingsWindowTest::click(const char* name) {
    const auto at = on_main([name]() -> std::optional<QPoint> {
        QWidget* w = control<QWidget>(name);
        // Controls on a tab that is not shown are not visible, so click_tab has to come first for
        // them.
        if (w == nullptr || !w->isVisible()) return std::nullopt;
        // A check box takes clicks on its box and title only, which start at its left edge.
        if (qobject_cast<QCheckBox*>(w) != nullptr) return w->mapToGlobal(QPoint(8, w->height() / 2));
        return w->mapToGlobal(w->rect().center());
    });
    ASSERT_TRUE(at && *at) << "no visible control " << name;
    click_at(**at);
}

void SettingsWindowTest::click_tab(int index) {
    const auto at = on_main([index]() -> std::optional<QPoint> {
        auto* tabs = control<QTabWidget>("tabs");
        if (tabs == nullptr) return std::nullopt;
        QTabBar* bar = tabs->tabBar();
        return bar->mapToGlobal(bar->tabRect(index).center());
    });
    ASSERT_TRUE(at && *at) << "no tab bar";
    click_at(**at);
    // Waits for the page to show, so that a click that follows finds its controls visible.
    EXPECT_TRUE(wait_main([index] {
        auto* tabs = control<QTabWidget>("tabs");
        return tabs != nullptr && tabs->currentIndex() == index;
    })) << "tab "
        << index << " not shown";
}

std::string SettingsWindowTest::focused() {
    return on_main([] {
               QWidget* w = QApplication::focusWidget();
               return w == nullptr ? std::string("(none)") : w->objectName().toStdString();
           })
        .value_or("(no answer)");
}

std::optional<std::string> SettingsWindowTest::x_window_id() {
    auto out = x().run({"xdotool", "search", "--onlyvisible", "--name", "^Sotto 设置$"});
    if (!out) return std::nullopt;
    while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
    return *out;
}

}  // namespace sotto::settings::test_window

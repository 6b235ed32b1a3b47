#pragma once
// The settings window on a private X display (Xvfb and openbox), with one
// QApplication for the process. The window runs its own loop on the test's main
// thread, as in the program; a script on a helper thread works it like a user,
// through real X input (xdotool), and looks at the widgets on the main thread
// while the window's loop runs.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QPoint>
#include <QWidget>

#include <gtest/gtest.h>

#include "settings/platform/linux_qt_settings.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

namespace sotto::settings::test_window {

using namespace std::chrono_literals;

// Runs `f` on the main thread (inside whatever Qt loop runs there) and returns
// its result; nothing when it has not run within 20 s.
template <typename F>
auto on_main(F f) -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    QMetaObject::invokeMethod(
        qApp, [done, f]() mutable { done->set_value(f()); }, Qt::QueuedConnection);
    if (result.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return result.get();
}

// Main thread: the open settings window, or nullptr; how many are open.
QDialog* settings_window();
int open_settings_windows();

// Main thread: a control of the open window by its object name, or nullptr.
template <typename T>
T* control(const char* name) {
    QDialog* window = settings_window();
    return window == nullptr ? nullptr : window->findChild<T*>(QString::fromUtf8(name));
}

class SettingsWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // Opens the window on this thread and runs `script` on a helper thread while
    // it is open; returns when the window has closed and the script has ended. A
    // window still open after 90 s is closed, so a broken script cannot hang the test.
    void run_with(const std::function<void()>& script);
    void run_with(SettingsWindow& window, const std::function<void()>& script);
    // The same around `block`, a call on this thread that opens the window.
    static void run_main(const std::function<void()>& block, const std::function<void()>& script);

    // Helper thread: waits (bounded) until `cond` holds on the main thread.
    static bool wait_main(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s);
    // Helper thread: waits until the window is shown and has the keyboard.
    static bool wait_active();
    // Helper thread: X input through xdotool (XTest, to the focused window).
    static void key(const std::string& keys);
    static void type(const std::string& text);
    static void click_at(QPoint global);
    // Clicks the middle of a control, or the tab with `index` of the tab bar.
    static void click(const char* name);
    static void click_tab(int index);
    // The object name of the widget with the keyboard focus.
    static std::string focused();
    // The visible window's X id (xdotool search by its exact title).
    static std::optional<std::string> x_window_id();

    static test::XDisplay& x();

    test::IsolatedConfigHome home;
    test::FakeDesktop fakes;
    QtSettingsWindow window{fakes.dialogs, fakes.autostart};
};

}  // namespace sotto::settings::test_window

#pragma once
// A QApplication for one desktop test, on the display DISPLAY names (create the
// XDisplay first), and ways to wait while Qt keeps handling events. Link
// Qt6::Widgets.

#include <QApplication>
#include <QEventLoop>

#include <chrono>
#include <string>
#include <vector>

#include "support/qt_events.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

namespace sotto::test {

class QtTestApp {
public:
    QtTestApp() : app_(argc_, argv_) { QApplication::setQuitOnLastWindowClosed(false); }
    QApplication& app() { return app_; }

private:
    int argc_ = 1;
    char name_[16] = "sotto-test";
    char* argv_[2] = {name_, nullptr};
    QApplication app_;
};

// Runs a command (no shell, output discarded) while Qt handles events, so the
// command can talk to this process's windows; true when it exits with 0.
inline bool run_pumping(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    BackgroundProcess child(argv);
    if (!child.running()) return false;
    int status = -1;
    if (!pump_until([&] { return child.exited_with(status); }, timeout)) return false;
    return status == 0;
}

}  // namespace sotto::test

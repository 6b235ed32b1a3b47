// Opens one of the program's dialogs (or a window with its own event loop, as the
// settings window has) and says what came back once it closed, then whether the
// main loop would go on. The test sends it a quit signal while the dialog is open.
//   error | yes_no | save_file | window | window_with_box
// Prints "SHOWING" before the dialog opens, then "RESULT <what>" and "LOOP quit"
// or "LOOP run". Exit status 2: bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include <QDialog>
#include <QEventLoop>
#include <QTimer>

#include "platform/platform/linux_platform.hpp"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A window that runs its own loop until it is closed, as the settings window does;
// with `box`, it opens a message box from inside that loop (the export's dialogs).
std::string run_window(sotto::Dialogs& dialogs, bool box) {
    QDialog window;
    window.setWindowTitle(QStringLiteral("Sotto 设置"));
    window.resize(300, 200);
    QEventLoop loop;
    QObject::connect(&window, &QDialog::finished, &loop, &QEventLoop::quit);
    if (box) QTimer::singleShot(0, &window, [&] { dialogs.show_info_dialog("导出完成", "已导出 3 条记录"); });
    window.show();
    loop.exec();
    return window.isVisible() ? "open" : "closed";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string what = argv[1];
    sotto::platform::LinuxPlatform platform(sotto::platform::LinuxPlatform::Options{[] { return true; }});
    sotto::Dialogs& dialogs = platform.dialogs();
    say("SHOWING");
    std::string result;
    if (what == "error") {
        dialogs.show_error_dialog("Sotto 已在运行中。");
        result = "returned";
    } else if (what == "yes_no") {
        result = dialogs.show_yes_no_dialog("是否恢复为默认配置？") ? "yes" : "no";
    } else if (what == "save_file") {
        result = dialogs.save_file_dialog("sotto_history.txt") ? "path" : "nothing";
    } else if (what == "window" || what == "window_with_box") {
        result = run_window(dialogs, what == "window_with_box");
    } else {
        return 2;
    }
    say("RESULT " + result);
    // A later dialog does not open, and the main loop's next pass sees the request.
    dialogs.show_error_dialog("too late");
    say(std::string("LOOP ") + (platform.process_events() ? "run" : "quit"));
    return 0;
}

#pragma once
// Drives the program's modal dialogs like a user under a private X display: the
// main thread sits in the dialog's event loop while a helper thread finds the
// window on the X server (xdotool), and answers it with real key presses or a
// real click. What the dialog shows is read back from its widgets.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/x_display.hpp"

class QTimer;

namespace sotto::test {

// A modal dialog as it was on screen.
struct SeenDialog {
    std::string window_name;  // WM_NAME, read from the X server
    std::string title;        // the widget's window title
    std::string kind;         // "message" or "file"
    // Message boxes.
    std::string text;
    bool plain_text = false;
    int icon = -1;                     // QMessageBox::Icon
    std::vector<std::string> buttons;  // labels, left to right on screen
    std::string default_button;
    int text_lines = 0;  // lines the text label takes on screen
    // File dialogs.
    std::string file_name;  // the proposed name in the name field
    bool save_mode = false;
};

// What the user does with the dialog.
struct Answer {
    std::string key;    // pressed on the focused dialog ("Return", "Escape"), or
    std::string click;  // the label of the button clicked with the mouse

    static Answer press(std::string key) { return Answer{std::move(key), {}}; }
    static Answer click_on(std::string label) { return Answer{{}, std::move(label)}; }
};

class DialogDriver {
public:
    explicit DialogDriver(const XDisplay& display);
    ~DialogDriver();

    // Answers the next dialog whose window name is exactly `window_name`.
    // Call before opening the dialog.
    void expect(const std::string& window_name, Answer answer);
    // Waits for the helper; what was seen (nothing if no such dialog appeared).
    std::optional<SeenDialog> finish();
    // Why the last dialog was not answered, when it was not.
    std::string problem();

    // Whether any modal dialog was opened since the last expect() (or since
    // construction); such a dialog is closed at once.
    bool unexpected_dialog() const { return unexpected_.load(); }
    void watch_for_unexpected();

private:
    void poll();  // main thread, on a timer

    const XDisplay& display_;
    std::unique_ptr<QTimer> timer_;
    std::thread helper_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool expecting_ = false;
    bool captured_ = false;
    SeenDialog seen_;
    std::map<std::string, std::pair<int, int>> centers_;  // button label -> global centre
    std::string window_name_;
    std::optional<std::string> x_name_;
    std::string problem_;
    std::atomic<bool> unexpected_{false};
    std::atomic<bool> watch_unexpected_{false};
    std::chrono::steady_clock::time_point started_;
};

}  // namespace sotto::test

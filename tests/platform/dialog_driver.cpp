/*
 * Plays the user for modal dialogs that block the main thread. A 20 ms timer runs poll() inside
 * the dialog's own event loop to read its widgets, while a helper thread started by expect() finds
 * the window through xdotool and sends the key or click. The two meet under mutex_: the helper
 * publishes the window's X name, poll() then captures the widgets and signals cv_, and only after
 * that does the helper answer. The order for a test is expect(), open the dialog, then finish(),
 * which joins the helper and returns the capture.
 */
#include "dialog_driver.hpp"

#include <algorithm>
#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using namespace std::chrono_literals;

namespace sotto::test {

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

DialogDriver::DialogDriver(const XDisplay& display) : display_(display), timer_(std::make_unique<QTimer>()) {
    // The timer fires on the main thread, so poll() may touch widgets; the helper thread must not.
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { poll(); });
    timer_->start(20);
}

DialogDriver::~DialogDriver() {
    // Destroying a joinable std::thread terminates the process, and the helper still uses the
    // mutex and the other members until it ends.
    if (helper_.joinable()) helper_.join();
}

void DialogDriver::watch_for_unexpected() {
    unexpected_ = false;
    watch_unexpected_ = true;
}

void DialogDriver::expect(const std::string& window_name, Answer answer) {
    // An earlier helper must be gone before the reset below, or it could write its results into
    // the new expectation.
    if (helper_.joinable()) helper_.join();
    {
        std::lock_guard lock(mutex_);
        expecting_ = true;
        captured_ = false;
        seen_ = SeenDialog{};
        centers_.clear();
        window_name_ = window_name;
        // While this is empty, poll() captures nothing, so the widgets are not recorded before the
        // window is found on the X server.
        x_name_.reset();
        problem_.clear();
        started_ = std::chrono::steady_clock::now();
    }
    watch_unexpected_ = false;
    // Name and answer are captured by value because the thread outlives this call and the caller's
    // arguments.
    helper_ = std::thread([this, window_name, answer] {
        // The window as the X server knows it.
        const auto window = display_.find_window(window_name, 60s);
        const std::string id = window.value_or("");
        if (!window) {
            // What the X server has instead, for the failure message.
            std::string names;
            const auto ids = display_.run({"xdotool", "search", "--name", "."}).value_or("");
            // Splits the newline-separated ids: for "12\n34\n" it takes "12", moves to 3, takes
            // "34", then stops at 6. A last line without a newline runs to the end.
            for (std::size_t pos = 0; pos < ids.size();) {
                const auto end = ids.find('\n', pos);
                const std::string one = ids.substr(pos, end - pos);
                names += one + "=" + trimmed(display_.run({"xdotool", "getwindowname", one}).value_or("?")) + "; ";
                pos = end == std::string::npos ? ids.size() : end + 1;
            }
            std::lock_guard lock(mutex_);
            problem_ = "window \"" + window_name + "\" not found; windows: " + names;
            return;
        }
        std::optional<std::string> name = display_.run({"xdotool", "getwindowname", id});
        // The widgets read back by the main thread.
        std::pair<int, int> centre{-1, -1};
        {
            std::unique_lock lock(mutex_);
            x_name_ = name ? std::optional(trimmed(*name)) : std::nullopt;
            // Waiting releases the mutex, which lets poll() take it and set captured_. The
            // predicate also covers a capture that happened before the wait began.
            if (!cv_.wait_for(lock, 60s, [&] { return captured_; })) {
                problem_ = "the dialog's widgets were never read back";
                return;
            }
            // An unknown label leaves centre at -1, so no click is sent and poll() closes the
            // dialog at its deadline.
            if (!answer.click.empty() && centers_.count(answer.click) != 0) centre = centers_[answer.click];
        }
        // For looking at the dialogs: SOTTO_SCREENSHOT_DIR=/some/folder.
        if (const char* dir = std::getenv("SOTTO_SCREENSHOT_DIR")) {
            display_.screenshot(std::string(dir) + "/" + window_name + ".png");
        }
        if (!answer.key.empty()) {
            // The key goes to whichever window has the focus, so activation must be complete
            // before it is sent.
            display_.run({"xdotool", "windowactivate", "--sync", id});
            display_.run({"xdotool", "key", "--clearmodifiers", answer.key});
        } else if (centre.first >= 0) {
            display_.run({"xdotool", "mousemove", "--sync", std::to_string(centre.first), std::to_string(centre.second),
                          "click", "1"});
        }
    });
}

std::string DialogDriver::problem() {
    std::lock_guard lock(mutex_);
    return problem_;
}

std::optional<SeenDialog> DialogDriver::finish() {
    // Joining first means the fields read below are final; a window that never appears can hold
    // this up for the full 60 s search.
    if (helper_.joinable()) helper_.join();
    std::lock_guard lock(mutex_);
    expecting_ = false;
    if (!captured_) return std::nullopt;
    SeenDialog seen = seen_;
    seen.window_name = x_name_.value_or("");
    return seen;
}

void DialogDriver::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    std::unique_lock lock(mutex_);
    if (!expecting_) {
        if (watch_unexpected_) {
            unexpected_ = true;
            // Closing runs Qt event handlers on this thread, so the non-recursive mutex is given
            // up first.
            lock.unlock();
            modal->close();
        }
        return;
    }
    // A dialog nobody answers is closed, so a failing test ends instead of hanging.
    if (std::chrono::steady_clock::now() - started_ > 90s) {
        lock.unlock();
        modal->close();
        return;
    }
    if (captured_) return;
    SeenDialog seen;
    seen.title = modal->windowTitle().toStdString();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.kind = "message";
        seen.text = box->text().toStdString();
        seen.plain_text = box->textFormat() == Qt::PlainText;
        seen.icon = static_cast<int>(box->icon());
        const QList<QAbstractButton*> listed = box->buttons();
        std::vector<QAbstractButton*> buttons(listed.begin(), listed.end());
        // Order of creation need not be order on screen, so the buttons are sorted by their global
        // x position.
        std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
            return a->mapToGlobal(QPoint(0, 0)).x() < b->mapToGlobal(QPoint(0, 0)).x();
        });
        for (QAbstractButton* b : buttons) {
            const std::string label = b->text().toStdString();
            seen.buttons.push_back(label);
            const QPoint c = b->mapToGlobal(b->rect().center());
            centers_[label] = {c.x(), c.y()};
        }
        if (box->defaultButton() != nullptr) seen.default_button = box->defaultButton()->text().toStdString();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
            const int line = QFontMetrics(label->font()).lineSpacing();
            // Rounds to the nearest whole line: with a spacing of 17, a height of 40 gives (40 +
            // 8) / 17 = 2.
            seen.text_lines = line > 0 ? (label->height() + line / 2) / line : 0;
        }
    } else if (auto* files = qobject_cast<QFileDialog*>(modal)) {
        seen.kind = "file";
        seen.save_mode = files->acceptMode() == QFileDialog::AcceptSave;
        if (auto* edit = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
            seen.file_name = edit->text().toStdString();
        }
    } else {
        return;
    }
    // Read back once it is laid out and mapped.
    if (!x_name_) return;
    seen_ = std::move(seen);
    captured_ = true;
    cv_.notify_all();
}

}  // namespace sotto::test

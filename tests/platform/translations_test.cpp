// Qt's own dialogs in Chinese: the program's file dialog on a private X display,
// read back from its widgets and kept as a screenshot.

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform/linux_platform.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

namespace sotto::test {
namespace {

using namespace std::chrono_literals;

// Captions in the order the box lists them, without the ampersands Qt uses to mark a shortcut
// letter: "保存(&S)" reads as "保存(S)".
std::vector<std::string> texts_of(const QList<QAbstractButton*>& buttons) {
    std::vector<std::string> out;
    for (const QAbstractButton* b : buttons) out.push_back(b->text().remove('&').toStdString());
    return out;
}

TEST(QtTranslations, TheFileDialogSpeaksChineseWhateverTheLocale) {
    // Both variables are set before the platform object exists, so a Chinese locale on the host
    // cannot be what makes the dialog Chinese.
    ScopedEnv lang("LANG", "C");
    ScopedEnv all("LC_ALL", "C");
    XDisplay display;
    ASSERT_TRUE(display.ok()) << display.failure();
    ASSERT_TRUE(display.start_window_manager());
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    platform::LinuxPlatform platform;

    std::vector<std::string> buttons;
    std::vector<std::string> labels;
    bool shot = false;
    // Looks at the dialog once it is on screen, then cancels it.
    QTimer timer;
    timer.setInterval(50);
    const auto started = std::chrono::steady_clock::now();
    // The save dialog blocks its caller in a modal event loop, so the timer has to be running
    // beforehand; its ticks are delivered inside that loop. A tick that finds no visible file
    // dialog leaves the work to the next one, 50 ms later, for up to 30 s.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) {
            if (std::chrono::steady_clock::now() - started > 30s) timer.stop();
            return;
        }
        // Stopped first, because the processEvents call below could deliver another tick and enter
        // this handler again.
        timer.stop();
        if (auto* box = dialog->findChild<QDialogButtonBox*>()) buttons = texts_of(box->buttons());
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) labels.push_back(label->text().remove('&').toStdString());
        }
        // Lets pending paint events run before the picture is taken.
        QApplication::processEvents();
        const auto dir = std::filesystem::path(SOTTO_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(dir);
        shot = display.screenshot((dir / "file-dialog-zh.png").string());
        // Ends the modal loop, so the blocked call returns without a path.
        dialog->reject();
    });
    timer.start();
    const auto chosen = platform.dialogs().save_file_dialog("sotto_history_20261215_133000.txt");
    EXPECT_FALSE(chosen);

    // Order counts here, and a dialog without a button box leaves the list empty and fails too.
    EXPECT_EQ(buttons, (std::vector<std::string>{"保存(S)", "取消"}));
    EXPECT_NE(std::find(labels.begin(), labels.end(), "文件名称(N)："), labels.end()) << ::testing::PrintToString(labels);
    for (const auto& text : labels) {
        for (const char* english : {"Look in", "File name", "Files of type"}) {
            EXPECT_EQ(text.find(english), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(shot);
}

}  // namespace
}  // namespace sotto::test

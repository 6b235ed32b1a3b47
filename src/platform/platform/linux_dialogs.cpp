/*
 * Shows blocking Qt message boxes and a save-file chooser. Each public method first asks
 * can_show() and, when nothing may be shown, returns at once with the refusing answer: false or no
 * path. Otherwise it builds the dialog on the stack, the message boxes through prepare(), runs its
 * nested event loop with exec() and turns the result into a plain value. No dialog outlives its
 * call.
 */
#include "platform/platform/linux_dialogs.hpp"

#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "common/log.hpp"
#include "platform/keyboard_access.hpp"
#include "platform/platform/quit_signal.hpp"

namespace sotto::platform {

namespace {

LogTarget logt("sotto::platform");

// The length is passed along because a string_view need not end in a null byte.
QString qstr(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Dialogs need the application object; without one (a failed start) nothing can be
// shown. Once a quit signal has come, none is: the program is on its way out, and
// the signal that would close the dialog has been seen already.
bool can_show(std::string_view what) {
    if (quit_requested()) {
        logt->info("Quitting; dialog not shown: {}", what);
        return false;
    }
    // The cast also refuses a plain QCoreApplication, which cannot carry widgets; a null instance
    // casts to null.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) return true;
    logt->warn("No application object; dialog not shown: {}", what);
    return false;
}

// A message box that shows `message` verbatim, without an owner window, on top
// of whatever has the focus.
void prepare(QMessageBox& box, QMessageBox::Icon icon, std::string_view title, std::string_view message) {
    box.setIcon(icon);
    box.setWindowTitle(qstr(title));
    // Qt's default guesses the format, so a message containing something like <b> could be
    // rendered as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(qstr(message));
    box.setWindowModality(Qt::ApplicationModal);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
}

// The only button is both default and escape button, so Enter, Escape and closing the window all
// end exec().
void show_ok_box(QMessageBox::Icon icon, std::string_view title, std::string_view message) {
    QMessageBox box;
    prepare(box, icon, title, message);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

}  // namespace

void QtDialogs::show_info_dialog(const std::string& title, const std::string& message) {
    if (!can_show(message)) return;
    show_ok_box(QMessageBox::NoIcon, title, message);
}

void QtDialogs::show_error_dialog(const std::string& message) {
    if (!can_show(message)) return;
    show_ok_box(QMessageBox::Critical, "Sotto 错误", message);
}

bool QtDialogs::show_yes_no_dialog(const std::string& message) {
    if (!can_show(message)) return false;
    QMessageBox box;
    prepare(box, QMessageBox::Warning, "Sotto 配置错误", message);
    QPushButton* no = box.addButton(QStringLiteral("否"), QMessageBox::NoRole);
    QPushButton* yes = box.addButton(QStringLiteral("是"), QMessageBox::YesRole);
    // Enter answers "是"; Escape or closing the window counts as "否".
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    // The comparison is by button pointer, so a box that ends without a click on "是" gives false.
    return box.clickedButton() == yes;
}

std::optional<std::filesystem::path> QtDialogs::save_file_dialog(const std::string& default_name) {
    if (!can_show("save file")) return std::nullopt;
    QFileDialog dialog(nullptr, QStringLiteral("导出历史记录"), QDir::homePath());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile lets the user name a file that does not exist yet.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    dialog.selectFile(qstr(default_name));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    // An accepted dialog with no name or only blanks is treated like a cancelled one.
    if (chosen.isEmpty() || chosen.front().trimmed().isEmpty()) return std::nullopt;
    // Converts to the byte form Qt uses for file names on this system, which std::filesystem::path
    // takes unchanged here.
    const QByteArray path = QFile::encodeName(chosen.front());
    return std::filesystem::path(std::string(path.constData(), static_cast<std::size_t>(path.size())));
}

bool QtDialogs::show_accessibility_prompt(std::string_view message) {
    if (!can_show(message)) return false;
    QMessageBox box;
    prepare(box, QMessageBox::Warning, kLinuxAccessPromptTitle, message);
    QPushButton* open = box.addButton(qstr(kLinuxAccessPromptHelpButton), QMessageBox::AcceptRole);
    QPushButton* later = box.addButton(qstr(kAccessPromptLaterButton), QMessageBox::RejectRole);
    box.setDefaultButton(open);
    // Escape or closing the window counts as "later", so only the help button gives true.
    box.setEscapeButton(later);
    box.exec();
    return box.clickedButton() == open;
}

}  // namespace sotto::platform

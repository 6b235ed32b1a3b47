#pragma once
// The modal dialogs, in-process with Qt Widgets. Each needs the QApplication
// (created by LinuxPlatform) and blocks the main thread in its own event loop until
// it is dismissed. Texts are shown as plain text, exactly as given.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dialogs.hpp"

namespace sotto::platform {

class QtDialogs final : public Dialogs {
public:
    void show_info_dialog(const std::string& title, const std::string& message) override;
    void show_error_dialog(const std::string& message) override;
    bool show_yes_no_dialog(const std::string& message) override;
    // Proposes `default_name` in the home folder; nothing when cancelled.
    std::optional<std::filesystem::path> save_file_dialog(const std::string& default_name) override;

    // The once-only keyboard-access prompt with what is missing; true when the user
    // chose "查看说明".
    bool show_accessibility_prompt(std::string_view message);
};

}  // namespace sotto::platform

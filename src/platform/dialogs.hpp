#pragma once
// Modal dialogs. Each blocks the calling (main) thread until it is dismissed.

#include <filesystem>
#include <optional>
#include <string>

namespace sotto {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void show_info_dialog(const std::string& title, const std::string& message) = 0;
    // Title "Sotto 错误".
    virtual void show_error_dialog(const std::string& message) = 0;
    // Title "Sotto 配置错误", buttons "否" and "是"; true only for "是".
    virtual bool show_yes_no_dialog(const std::string& message) = 0;
    // A save-file chooser proposing `default_name`; nothing when cancelled.
    virtual std::optional<std::filesystem::path> save_file_dialog(const std::string& default_name) = 0;
};

}  // namespace sotto

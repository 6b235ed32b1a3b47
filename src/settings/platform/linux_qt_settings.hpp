#pragma once
// The settings window in Qt: "Sotto 设置" with the tabs 设置, 历史, 统计 and 关于.
// Needs the process's QApplication; main thread only.

#include "autostart/autostart.hpp"
#include "common/error.hpp"
#include "platform/dialogs.hpp"
#include "settings/model_choice.hpp"
#include "settings/settings.hpp"

namespace sotto::settings {

class QtSettingsWindow final : public SettingsWindow {
public:
    // `dialogs` reports the outcome of an export or a failed save; `autostart`
    // applies the launch-at-login setting when the form is saved. With
    // `model_choice` the settings tab offers the bundled server's speech models
    // (its items and status are asked on the main thread while the window is
    // open, and apply_saved follows every successful save); without it there is
    // no model pop-up and a save keeps the file's model. It must outlive open().
    QtSettingsWindow(Dialogs& dialogs, Autostart& autostart, ModelChoice* model_choice = nullptr)
        : dialogs_(dialogs), autostart_(autostart), model_choice_(model_choice) {}

    // Builds the window from the configuration file and runs it in its own event
    // loop until it is closed. Returns at once when a settings window is open already.
    void open() override;

private:
    Status create_settings_window();

    Dialogs& dialogs_;
    Autostart& autostart_;
    ModelChoice* model_choice_;
};

}  // namespace sotto::settings

#pragma once
// The settings window in Qt: "Sotto 设置" with the tabs 设置, 历史, 统计 and 关于.
// Needs the process's QApplication; main thread only.

#include "autostart/autostart.hpp"
#include "common/error.hpp"
#include "platform/dialogs.hpp"
#include "settings/settings.hpp"

namespace sotto::settings {

class QtSettingsWindow final : public SettingsWindow {
public:
    // `dialogs` reports the outcome of an export or a failed save; `autostart`
    // applies the launch-at-login setting when the form is saved.
    QtSettingsWindow(Dialogs& dialogs, Autostart& autostart) : dialogs_(dialogs), autostart_(autostart) {}

    // Builds the window from the configuration file and runs it in its own event
    // loop until it is closed. Returns at once when a settings window is open already.
    void open() override;

private:
    Status create_settings_window();

    Dialogs& dialogs_;
    Autostart& autostart_;
};

}  // namespace sotto::settings

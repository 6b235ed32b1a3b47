// Stand-ins for desktop parts that are not built yet. Each does the least that
// keeps the program honest: nothing is pretended to the user, everything that
// would have been shown is logged.

#include <memory>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "main/platform/linux_app.hpp"

namespace sotto::platform {

namespace {

LogTarget logt("sotto::platform");

class LoggingTrayIcon final : public TrayIcon {
public:
    void update_state(TrayState state) override {
        logt->debug("Tray state {}", static_cast<int>(state));
    }
};

}  // namespace

void fill_placeholders(App& app) {
    Platform& p = app.platform;
    Desktop& d = app.desktop;

    // Single instance: every start proceeds; the lock file does not exist yet.
    p.ensure_singleton = [] { return true; };
    p.cleanup_lock = [] {};
    // Menu-bar icon without a menu: no menu events.
    p.create_tray = []() -> Result<std::unique_ptr<TrayIcon>> {
        logt->warn("Menu-bar icon is not available yet");
        return std::unique_ptr<TrayIcon>(std::make_unique<LoggingTrayIcon>());
    };
    p.try_recv_menu_event = []() -> std::optional<std::string> { return std::nullopt; };
    p.open_settings = [] { logt->warn("Settings window is not available yet"); };
    // Overlay.
    p.register_overlay_class = [] {};
    p.destroy_overlay = [] {};
    d.overlay_show = [] {};
    d.overlay_hide = [] {};
    d.overlay_update_text = [](const std::string&) {};
    // Hotkey.
    p.check_accessibility = [] {};
    p.install_hotkey = [](const HotkeyConfig&, void (*)(bool)) -> Status {
        logt->warn("Global hotkey is not available yet: the chord does nothing");
        return {};
    };
    p.uninstall_hotkey = [] {};
    // Dialogs: logged, never shown; a question is answered "否".
    p.show_yes_no_dialog = [](const std::string& message) {
        logt->warn("Dialogs are not available yet; answering \"否\" to: {}", message);
        return false;
    };
    d.show_error_dialog = [](const std::string& message) {
        logt->warn("Dialogs are not available yet; error dialog: {}", message);
    };
    // Text output, feedback.
    d.paste_text = [](const std::string&, bool) -> Status { return Error("Text output is not available yet"); };
    d.play_start_sound = [] {};
    d.play_stop_sound = [] {};
    d.show_notification = [](const std::string&, const std::string&) {};
    d.create_mute_guard = []() -> std::shared_ptr<void> { return nullptr; };
}

}  // namespace sotto::platform

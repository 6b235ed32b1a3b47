#pragma once
// Stand-ins for desktop services whose Linux implementation does not exist yet.
// Each does the least that keeps the program honest: nothing is pretended to the
// user, everything that would have been shown is logged. A stand-in goes when its
// real module is wired in.

#include <memory>
#include <optional>
#include <string>

#include "autostart/autostart.hpp"
#include "common/log.hpp"
#include "overlay/overlay.hpp"
#include "platform/dialogs.hpp"
#include "tray/tray.hpp"

namespace sotto::platform {

inline LogTarget& standin_log() {
    static LogTarget target("sotto::platform");
    return target;
}

class LoggingTrayIcon final : public TrayIcon {
public:
    void update_tray_state(TrayState state) override {
        standin_log()->debug("Tray state {}", static_cast<int>(state));
    }
};

// Menu-bar icon without a menu: no menu events.
class StandinTray final : public Tray {
public:
    Result<std::unique_ptr<TrayIcon>> create_tray() override {
        standin_log()->warn("Menu-bar icon is not available yet");
        return std::unique_ptr<TrayIcon>(std::make_unique<LoggingTrayIcon>());
    }
    std::optional<std::string> try_recv_menu_event() override { return std::nullopt; }
};

class StandinOverlay final : public Overlay {
public:
    void register_class() override {}
    void show() override {}
    void hide() override {}
    void update_text(const std::string&) override {}
    void destroy() override {}
};

// Dialogs: logged, never shown; a question is answered "否".
class StandinDialogs final : public Dialogs {
public:
    void show_info_dialog(const std::string& title, const std::string& message) override {
        standin_log()->warn("Dialogs are not available yet; {}: {}", title, message);
    }
    void show_error_dialog(const std::string& message) override {
        standin_log()->warn("Dialogs are not available yet; error dialog: {}", message);
    }
    bool show_yes_no_dialog(const std::string& message) override {
        standin_log()->warn("Dialogs are not available yet; answering \"否\" to: {}", message);
        return false;
    }
    std::optional<std::filesystem::path> save_file_dialog(const std::string&) override { return std::nullopt; }
};

class StandinAutostart final : public Autostart {
public:
    Status set_enabled(bool) override { return Error("Launch at login is not available yet"); }
};

}  // namespace sotto::platform

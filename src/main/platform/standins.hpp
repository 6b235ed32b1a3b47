#pragma once
// Stand-ins for desktop services whose Linux implementation does not exist yet.
// Each does the least that keeps the program honest: nothing is pretended to the
// user, everything that would have been shown is logged. A stand-in goes when its
// real module is wired in.

#include <memory>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "overlay/overlay.hpp"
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

}  // namespace sotto::platform

#pragma once
// The tray icon on Linux desktops, through Qt's QSystemTrayIcon (XEmbed tray or
// StatusNotifierItem, whichever the desktop offers). Needs a QApplication; main
// thread only.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "tray/tray.hpp"

namespace sotto::tray {

class QtTray final : public Tray {
public:
    QtTray();
    ~QtTray() override;

    // The icon with its menu. Without a tray host it still succeeds (with a
    // warning): the icon shows as soon as a host appears.
    Result<std::unique_ptr<TrayIcon>> create_tray() override;
    std::optional<std::string> try_recv_menu_event() override;

private:
    // Filled by the menu's actions while the main thread handles events.
    std::shared_ptr<std::deque<std::string>> events_;
};

}  // namespace sotto::tray

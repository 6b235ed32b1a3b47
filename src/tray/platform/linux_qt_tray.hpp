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

    // A note that stands for the idle (and error) tooltip while it is not empty,
    // such as a speech model's download progress; the recording and recognising
    // tooltips still show during a dictation. Applies to the live icon and to one
    // created later.
    void set_note(const std::string& note);

    struct TooltipState;

private:
    // Filled by the menu's actions while the main thread handles events.
    std::shared_ptr<std::deque<std::string>> events_;
    std::shared_ptr<TooltipState> tooltip_;
};

}  // namespace sotto::tray

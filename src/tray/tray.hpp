#pragma once
// The menu-bar (system tray) icon and its menu, as the start-up code and the
// controller use them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace sotto {

// The icon's states; each has its own tooltip.
enum class TrayState : std::uint8_t { Idle = 0, Recording = 1, Recognizing = 2, Error = 3 };

// A live icon. Destroying it removes the icon.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Shows the state's tooltip; a failure of the toolkit is ignored.
    virtual void update_tray_state(TrayState state) = 0;
};

class Tray {
public:
    virtual ~Tray() = default;
    // The icon with its menu ("settings", "exit").
    virtual Result<std::unique_ptr<TrayIcon>> create_tray() = 0;
    // The id of the next activated menu item, without waiting; one per call, in order.
    virtual std::optional<std::string> try_recv_menu_event() = 0;
};

}  // namespace sotto

#pragma once
// What the tray shows, independent of the toolkit: the tooltip of each state
// and the menu's items.

#include <array>
#include <string_view>

#include "tray/tray.hpp"

namespace sotto::tray {

std::string_view tooltip(TrayState state);

// The tooltip shown: `note` in place of the idle and error tooltips while it is not
// empty, the state's own tooltip otherwise.
std::string_view shown_tooltip(TrayState state, std::string_view note);

// One menu entry; an empty id is a separator.
struct MenuEntry {
    std::string_view id;
    std::string_view title;
};

// "copy_last" puts the latest delivered text on the clipboard again, for a window
// the paste could not reach (a desktop that lets no program paste, a busy target).
inline constexpr std::array<MenuEntry, 4> kMenu = {{
    {"settings", "设置..."},
    {"copy_last", "复制上次识别结果"},
    {"", ""},
    {"exit", "退出"},
}};

}  // namespace sotto::tray

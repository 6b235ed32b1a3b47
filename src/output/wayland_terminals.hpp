#pragma once
// The paste keystroke for a Wayland window, by its app id (as the compositor's
// foreign-toplevel list reports it). Terminal emulators that name themselves in
// reverse-DNS form on Wayland are listed here; every other app id is looked up
// in the WM_CLASS table of paste.hpp, which already holds the short names
// (foot, kitty, Alacritty, ...) and the class names XWayland windows carry.

#include <string_view>

#include "output/paste.hpp"

namespace sotto::output {

PasteKeystroke paste_keystroke_for_app_id(std::string_view app_id);

}  // namespace sotto::output

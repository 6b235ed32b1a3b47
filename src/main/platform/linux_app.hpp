#pragma once
// The App of the Linux program: the platform modules that exist, and stand-ins
// for the desktop parts that do not exist yet.

#include "main/desktop.hpp"

namespace sotto::platform {

App make_linux_app();

// Stand-ins (linux_placeholders.cpp) for the desktop parts that are still to be
// built: single-instance lock, menu-bar icon and menu, overlay, hotkey, dialogs,
// text output, sounds, notifications, mute guard, accessibility and settings.
void fill_placeholders(App& app);

}  // namespace sotto::platform

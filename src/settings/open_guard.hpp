#pragma once
// At most one settings window at a time.

#include <atomic>
#include <functional>

#include "common/error.hpp"

namespace sotto::settings {

// True while a settings window exists.
extern std::atomic<bool> SETTINGS_OPEN;

// Runs `create_window` (which shows the window and returns when it has closed)
// unless a window is open already, in which case it returns at once. A failure
// to create the window is logged.
void open_once(const std::function<Status()>& create_window);

}  // namespace sotto::settings

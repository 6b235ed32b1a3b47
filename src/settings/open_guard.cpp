/*
 * Lets one window creation run at a time; a call made meanwhile returns at once.
 */
#include "settings/open_guard.hpp"

#include "common/log.hpp"

namespace sotto::settings {

std::atomic<bool> SETTINGS_OPEN{false};

void open_once(const std::function<Status()>& create_window) {
    if (SETTINGS_OPEN.exchange(true)) return;
    // Clears the flag on every exit, including an exception.
    struct Closed {
        ~Closed() { SETTINGS_OPEN = false; }
    } closed;
    static LogTarget logt("sotto::settings");
    if (Status shown = create_window(); !shown) logt->error("Failed to create settings window: {}", shown.error());
}

}  // namespace sotto::settings

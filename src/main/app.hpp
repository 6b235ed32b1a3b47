#pragma once
// Process entry, start-up, the main loop and shutdown, over the platform and
// desktop operations of an App.

#include "common/error.hpp"
#include "main/desktop.hpp"

namespace sotto {

// Start-up, the main loop until the user quits, shutdown. An error when start-up
// fails.
Status run(App& app);

// The process entry: single-instance check, the log file, "Sotto v0.1.0 starting",
// run(). Returns the exit status: 0 after quitting or when another instance runs,
// 1 when start-up failed.
int app_main(App& app);

// The hotkey text of the start-up record: the modifiers joined by "+", then "+"
// and the main key ("ctrl+LCmd"; "+LCmd" without modifiers).
std::string hotkey_text(const HotkeyConfig& hotkey);

}  // namespace sotto

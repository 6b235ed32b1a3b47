#pragma once
// Process entry, start-up, the main loop and shutdown, over the services of an App.

#include "audio/audio_input.hpp"
#include "common/error.hpp"
#include "hotkey/hotkey.hpp"
#include "main/desktop.hpp"
#include "platform/platform.hpp"
#include "session/backends.hpp"
#include "settings/settings.hpp"
#include "tray/tray.hpp"

namespace sotto {

// Everything run() and app_main() use.
struct App {
    Platform& platform;
    Hotkey& hotkey;
    Tray& tray;
    SettingsWindow& settings;
    Desktop desktop;
    AudioInput& audio;
    RecognitionBackends& backends;
};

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

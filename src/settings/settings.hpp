#pragma once
// The settings window.

namespace sotto {

class SettingsWindow {
public:
    virtual ~SettingsWindow() = default;
    // Shows the window and returns when it has been closed (main thread).
    virtual void open() = 0;
};

}  // namespace sotto

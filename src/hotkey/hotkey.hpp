#pragma once
// The global hotkey chord.

#include "common/error.hpp"
#include "config/config.hpp"

namespace sotto {

class Hotkey {
public:
    virtual ~Hotkey() = default;
    // Starts observing the keyboard for the configured chord. `callback` is called
    // on the main thread, inside the platform's event pump: true once when the chord
    // becomes held, false once when it is released.
    virtual Status install(const HotkeyConfig& hotkey, void (*callback)(bool pressed)) = 0;
    // Stops reporting; later events are ignored.
    virtual void uninstall() = 0;
};

}  // namespace sotto

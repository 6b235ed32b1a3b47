#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/platform/linux_platform.hpp"

namespace sotto::platform {

bool x_display_reachable() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

bool keyboard_observable() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    int opcode = 0, event = 0, error = 0;
    bool ok = XQueryExtension(display, "XInputExtension", &opcode, &event, &error) != 0;
    if (ok) {
        int major = 2, minor = 0;
        ok = XIQueryVersion(display, &major, &minor) == Success && major >= 2;
    }
    XCloseDisplay(display);
    return ok;
}

}  // namespace sotto::platform

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/platform/linux_platform.hpp"

namespace sotto::platform {

namespace {

// Xlib's default ends the process on a lost connection; the event pump reports the
// loss as a reason to quit instead, and each connection's owner stops using it.
int note_lost_x_connection(Display*) { return 0; }

}  // namespace

void keep_running_on_lost_x_connections(void* display) {
    XSetIOErrorHandler(&note_lost_x_connection);
    // Qt reads its connection through xcb, but some of its calls go through Xlib on
    // the same connection; without this, such a call after the server died ends the
    // process with status 1 and no message.
    if (display != nullptr)
        XSetIOErrorExitHandler(
            static_cast<Display*>(display), [](Display*, void*) {}, nullptr);
}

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

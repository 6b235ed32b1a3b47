/*
 * Observes the keyboard through XInput 2 raw key events on an X connection of its own and feeds
 * the chord tracker one event per real change of a key. install() configures the tracker, then
 * sets up the connection, the keycode tables and the event selection. After that
 * dispatch_pending() has to be called regularly, since it drains the queue and hands raw events to
 * handle_key(). That step drops the program's own posted keys and repeats, updates held_, and
 * derives the modifier flags from it instead of asking the server.
 */
#include "hotkey/platform/linux_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// Xlib names its int result type Status; the project's Status is meant below.
#undef Status

#include <cstring>
#include <string>

#include "common/log.hpp"
#include "hotkey/keys.hpp"
#include "hotkey/own_events.hpp"
#include "hotkey/tracker.hpp"
#include "platform/keyboard_access.hpp"

namespace sotto::hotkey {

namespace {

LogTarget& logt() {
    static LogTarget target("sotto::hotkey::platform");
    return target;
}

// An X key (by its unshifted keysym in the first group) in the tracker's vocabulary.
std::uint16_t virtual_key_for(KeySym sym) {
    switch (sym) {
        case XK_Control_L: return kKeyLeftControl;
        case XK_Control_R: return kKeyRightControl;
        case XK_Alt_L: return kKeyLeftOption;
        case XK_Alt_R: return kKeyRightOption;
        case XK_Shift_L: return kKeyLeftShift;
        case XK_Shift_R: return kKeyRightShift;
        case XK_Super_L: return kKeyLeftCommand;
        case XK_Super_R: return kKeyRightCommand;
        case XK_space: return kKeySpace;
        default: break;
    }
    // The function keysyms are consecutive, so the distance from XK_F1 is the table index: XK_F3
    // gives 2, hence 0x63.
    if (sym >= XK_F1 && sym <= XK_F12) return kFunctionKeys[sym - XK_F1];
    return kKeyOther;
}

// Both sides of a modifier share one mask. Zero doubles as the test for "not a modifier" in
// load_keymap() and handle_key().
std::uint64_t flag_of(std::uint16_t vk) {
    switch (vk) {
        case kKeyLeftControl:
        case kKeyRightControl: return kFlagControl;
        case kKeyLeftOption:
        case kKeyRightOption: return kFlagOption;
        case kKeyLeftShift:
        case kKeyRightShift: return kFlagShift;
        case kKeyLeftCommand:
        case kKeyRightCommand: return kFlagCommand;
        default: return 0;
    }
}

}  // namespace

X11Hotkey::X11Hotkey() { virtual_.fill(kKeyOther); }

X11Hotkey::~X11Hotkey() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

Status X11Hotkey::install(const HotkeyConfig& hotkey, void (*callback)(bool pressed)) {
    configure(hotkey, callback);
    // An open connection means an earlier install() succeeded, so only the tracker is configured
    // anew. uninstall() leaves the connection open, so installing again after it also ends here.
    if (display_ != nullptr) return {};

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        logt()->error("Cannot open the X display for the keyboard observer");
        return Error(std::string(platform::hotkey_install_error(platform::KeyboardAccessProblem::NoDisplay)));
    }
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        logt()->error("The X server has no XInput 2: the keyboard cannot be observed");
        XCloseDisplay(display);
        return Error(std::string(platform::hotkey_install_error(platform::KeyboardAccessProblem::NoXInput2)));
    }
    // A lost X server is a reason to quit, which the event pump reports: Xlib must
    // not end the process from inside a call on this connection (its default).
    XSetIOErrorExitHandler(
        display, [](Display*, void* self) { static_cast<X11Hotkey*>(self)->lost_ = true; }, this);
    // Set only once the checks have passed, so a failed install() can be tried again from the
    // start. load_keymap() and the requests below read it.
    display_ = display;
    load_keymap();

    int count = 0;
    if (XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count)) {
        for (int i = 0; i < count; ++i) {
            if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST") != nullptr) {
                xtest_devices_.push_back(devices[i].deviceid);
            }
        }
        XIFreeDeviceInfo(devices);
    }

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    // Waits until the server has processed the selection, so keys pressed after install() returns
    // are reported; False keeps events that are already queued.
    XSync(display_, False);
    return {};
}

// The qualified name picks the namespace's function; a plain uninstall() would call this method
// again without end.
void X11Hotkey::uninstall() { hotkey::uninstall(); }

void X11Hotkey::load_keymap() {
    virtual_.fill(kKeyOther);
    modifier_keys_.clear();
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    for (int code = min_code; code <= max_code && code < 256; ++code) {
        const KeySym sym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0);
        const std::uint16_t vk = virtual_key_for(sym);
        virtual_[static_cast<std::size_t>(code)] = vk;
        if (flag_of(vk) != 0) modifier_keys_.push_back(static_cast<std::uint8_t>(code));
    }
}

// Combines the masks of the modifier keys that are down: with both Control keys held, releasing
// one still leaves kFlagControl set.
std::uint64_t X11Hotkey::current_flags() const {
    std::uint64_t flags = 0;
    for (std::uint8_t code : modifier_keys_) {
        if (held_[code]) flags |= flag_of(virtual_[code]);
    }
    return flags;
}

int X11Hotkey::connection_fd() const { return display_ != nullptr ? ConnectionNumber(display_) : -1; }

// Events Xlib has already read no longer make the descriptor readable, so a wait on
// connection_fd() alone could sleep over them.
bool X11Hotkey::events_queued() const { return display_ != nullptr && XEventsQueued(display_, QueuedAlready) > 0; }

void X11Hotkey::dispatch_pending() {
    if (display_ == nullptr) return;
    while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type == MappingNotify) {
            // Xlib's cached mapping has to be refreshed first, because load_keymap() reads the
            // keysyms through it.
            XRefreshKeyboardMapping(&ev.xmapping);
            load_keymap();
            continue;
        }
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
        if (!XGetEventData(display_, &ev.xcookie)) continue;
        if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
            handle_key(static_cast<std::uint32_t>(raw->detail), ev.xcookie.evtype == XI_RawKeyPress, raw->sourceid);
        }
        // Releases the data that raw points into, so handle_key() must have finished with it by
        // now.
        XFreeEventData(display_, &ev.xcookie);
    }
}

void X11Hotkey::handle_key(std::uint32_t keycode, bool press, int source_device) {
    ++events_seen_;
    if (keycode >= held_.size()) return;
    // An announced event leaves before held_ changes, so a modifier the user keeps down stays held
    // here while the paste releases it and presses it again.
    for (int id : xtest_devices_) {
        // The paste keystroke and its modifier dance: not the user's keys.
        if (id == source_device && take_own_key_event(keycode, press)) return;
    }
    // Raw events carry no repeat flag: a press of a held key is an auto-repeat,
    // and a key can be reported released twice.
    if (press == held_[keycode]) return;
    // Updated before current_flags() runs, so a modifier's event includes its own change: pressing
    // Control alone gives kFlagControl, releasing it gives 0.
    held_[keycode] = press;
    const std::uint16_t vk = virtual_[keycode];
    if (flag_of(vk) != 0) {
        event_callback(EventType::FlagsChanged, vk, current_flags());
    } else {
        event_callback(press ? EventType::KeyDown : EventType::KeyUp, vk, current_flags());
    }
}

}  // namespace sotto::hotkey

#pragma once
// The global hotkey on X11: XInput 2 raw key events from every keyboard, selected
// on the root window of a dedicated Xlib connection. Listen-only: the keys keep
// reaching the focused window. The connection is drained, without waiting, by
// dispatch_pending(), which the program calls from the main thread's event pump;
// the chord tracker and the report function therefore run on the main thread.

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "hotkey/hotkey.hpp"

typedef struct _XDisplay Display;  // NOLINT(modernize-use-using): Xlib's own spelling

namespace sotto::hotkey {

class X11Hotkey final : public Hotkey {
public:
    X11Hotkey();
    ~X11Hotkey() override;
    X11Hotkey(const X11Hotkey&) = delete;
    X11Hotkey& operator=(const X11Hotkey&) = delete;

    // Fails with the keyboard-access message when there is no X display or it
    // lacks XInput 2.
    Status install(const HotkeyConfig& hotkey, void (*callback)(bool pressed)) override;
    void uninstall() override;

    // Handles every key event already received, without waiting. Main thread.
    void dispatch_pending();
    // The connection's descriptor, readable when events arrive (-1 before install).
    int connection_fd() const;
    // Whether events were read from the connection and wait in Xlib's queue.
    bool events_queued() const;
    // Whether the connection to the X server broke (seen by dispatch_pending()).
    bool connection_lost() const { return lost_; }

    // Raw key events handled so far (tests wait on it).
    std::uint64_t events_seen() const { return events_seen_; }

private:
    void load_keymap();
    void handle_key(std::uint32_t keycode, bool press, int source_device);
    std::uint64_t current_flags() const;

    Display* display_ = nullptr;
    int xi_opcode_ = 0;
    std::vector<int> xtest_devices_;            // the XTest keyboards: where posted keys come from
    std::array<std::uint16_t, 256> virtual_{};  // X keycode -> tracker key code
    std::bitset<256> held_;                     // keys down, as far as this observer saw
    std::vector<std::uint8_t> modifier_keys_;   // X keycodes that map to a modifier
    std::uint64_t events_seen_ = 0;
    bool lost_ = false;
};

}  // namespace sotto::hotkey

#pragma once
// Key events this process posts itself (the paste keystroke, and releasing and
// pressing again the modifiers the user holds around it) must never drive the
// chord tracker. Whoever posts them announces them here first; the keyboard
// observer passes by each announced event when it arrives. Announcements that
// never arrive are forgotten after a few seconds.

#include <cstdint>
#include <span>

namespace sotto::hotkey {

struct OwnKeyEvent {
    std::uint32_t keycode;  // the platform's key code (X11: the key's keycode)
    bool press;
};

// Announces events about to be posted, in posting order. Any thread.
void expect_own_key_events(std::span<const OwnKeyEvent> events);

// True (and the announcement is used up) when an event of this key and direction
// was announced; false for every other event. Any thread.
bool take_own_key_event(std::uint32_t keycode, bool press);

// Forgets every announcement (tests).
void clear_own_key_events();

}  // namespace sotto::hotkey

#pragma once
// The dictation's request/state flags and the hotkey's entry point. The hotkey layer
// sets the requests; the main loop swaps them and the controller keeps SESSION_ACTIVE.

#include <atomic>

#include "config/config.hpp"

namespace sotto {

// All four are sequentially consistent and false at process start.
extern std::atomic<bool> RECORDING_STARTED;  // chord pressed since the main loop last looked
extern std::atomic<bool> RECORDING_STOPPED;  // chord released (or a stop forced) since then
extern std::atomic<bool> SESSION_ACTIVE;     // a dictation is in progress
// The chord is held now (the last report was a press); in toggle mode, the last
// toggle turned dictation on.
extern std::atomic<bool> CHORD_HELD;

// How presses and releases become requests (hold until the chord is set up).
extern std::atomic<HotkeyMode> CHORD_MODE;

// Called by the hotkey layer once when the chord becomes held (true) and once
// when it is released (false), and for `sotto --ptt press|release`; the chord's
// mode decides which request each makes. Main thread only (the flags are read
// and then written). Never blocks, never allocates.
void hotkey_callback(bool pressed) noexcept;

// `sotto --ptt toggle`: starts a dictation when none is in progress, stops the
// one that records; the same in either mode. Main thread only.
void toggle_callback() noexcept;

// For the first pass after a window that held the main loop (the settings window):
// presses and releases made meanwhile must not replay as a recording that starts
// and stops at once. When a start and a stop are both pending, both are dropped;
// then a chord still held asks for a start as usual, and a release that ends a
// recording still running (`recording`) stays a stop.
void settle_requests_made_while_away(bool recording) noexcept;

}  // namespace sotto

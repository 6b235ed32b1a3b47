#pragma once
// The dictation's request/state flags and the hotkey's entry point. The hotkey layer
// sets the requests; the main loop swaps them and the controller keeps SESSION_ACTIVE.

#include <atomic>

namespace sotto {

// All three are sequentially consistent and false at process start.
extern std::atomic<bool> RECORDING_STARTED;  // chord pressed since the main loop last looked
extern std::atomic<bool> RECORDING_STOPPED;  // chord released (or a stop forced) since then
extern std::atomic<bool> SESSION_ACTIVE;     // a dictation is in progress

// Called by the hotkey layer once when the chord becomes held (true) and once
// when it is released (false). Never blocks, never allocates.
void hotkey_callback(bool pressed) noexcept;

}  // namespace sotto

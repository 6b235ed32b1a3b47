/*
 * Holds the request flags and turns each press, release or toggle into changes of them. The
 * decision itself is left to ptt::next_requests(), which gets a snapshot of the flags;
 * SESSION_ACTIVE and CHORD_MODE are only read here.
 */
#include "main/flags.hpp"

#include "ptt/requests.hpp"

namespace sotto {

std::atomic<bool> RECORDING_STARTED{false};
std::atomic<bool> RECORDING_STOPPED{false};
std::atomic<bool> SESSION_ACTIVE{false};
std::atomic<bool> CHORD_HELD{false};
std::atomic<HotkeyMode> CHORD_MODE{HotkeyMode::Hold};

namespace {

// Only what changed is stored: the main loop clears requests by swapping them.
void apply(ptt::Trigger trigger) noexcept {
    const ptt::Requests now{RECORDING_STARTED.load(), RECORDING_STOPPED.load(), CHORD_HELD.load()};
    const ptt::Requests next = ptt::next_requests(CHORD_MODE.load(), trigger, SESSION_ACTIVE.load(), now);
    if (next.held != now.held) CHORD_HELD.store(next.held);
    if (next.start != now.start) RECORDING_STARTED.store(next.start);
    if (next.stop != now.stop) RECORDING_STOPPED.store(next.stop);
}

}  // namespace

void hotkey_callback(bool pressed) noexcept { apply(pressed ? ptt::Trigger::Press : ptt::Trigger::Release); }

void toggle_callback() noexcept { apply(ptt::Trigger::Toggle); }

void settle_requests_made_while_away(bool recording) noexcept {
    if (!RECORDING_STARTED.load() || !RECORDING_STOPPED.load()) return;
    // Read once, so that the two stores below can't both be true. Held while recording clears both
    // and the recording goes on; released while idle clears both and nothing starts.
    const bool held = CHORD_HELD.load();
    RECORDING_STOPPED.store(recording && !held);
    RECORDING_STARTED.store(held && !recording);
}

}  // namespace sotto

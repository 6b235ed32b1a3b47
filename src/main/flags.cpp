#include "main/flags.hpp"

namespace sotto {

std::atomic<bool> RECORDING_STARTED{false};
std::atomic<bool> RECORDING_STOPPED{false};
std::atomic<bool> SESSION_ACTIVE{false};
std::atomic<bool> CHORD_HELD{false};

void hotkey_callback(bool pressed) noexcept {
    CHORD_HELD.store(pressed);
    if (pressed) RECORDING_STARTED.store(true);
    else RECORDING_STOPPED.store(true);
}

void settle_requests_made_while_away(bool recording) noexcept {
    if (!RECORDING_STARTED.load() || !RECORDING_STOPPED.load()) return;
    const bool held = CHORD_HELD.load();
    RECORDING_STOPPED.store(recording && !held);
    RECORDING_STARTED.store(held && !recording);
}

}  // namespace sotto

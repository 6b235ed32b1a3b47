/*
 * A press and a release raise separate flags, so neither overwrites the other's pending request.
 */
#include "main/flags.hpp"

namespace sotto {

std::atomic<bool> RECORDING_STARTED{false};
std::atomic<bool> RECORDING_STOPPED{false};
std::atomic<bool> SESSION_ACTIVE{false};

void hotkey_callback(bool pressed) noexcept {
    if (pressed) RECORDING_STARTED.store(true);
    else RECORDING_STOPPED.store(true);
}

}  // namespace sotto

#pragma once
// Sleeping the main thread until it has something to do, without handling it:
// the next pump of the main loop does that.

#include <chrono>
#include <vector>

namespace sotto::platform {

// Waits until one of the main thread's GLib event sources (which is where Qt's
// dispatcher keeps its X connection, posted events, timers and socket notifiers) is
// ready, one of `fds` is readable, or `bound` has passed. Dispatches nothing.
void wait_for_main_context(const std::vector<int>& fds, std::chrono::milliseconds bound);

}  // namespace sotto::platform

#pragma once
// When the previous clipboard content goes back after a paste, the same on every
// desktop: once the target has fetched all of our text and kRestoreGrace more has
// passed with nothing of it still going out; at the latest `at_most` after the
// keystroke, for a target that never fetches (stopped, swapped out, no text field).
// Fetches before the keystroke are not the target's and do not count.

#include <algorithm>
#include <chrono>
#include <optional>

#include "output/paste.hpp"

namespace sotto::output {

class RestoreClock {
public:
    using Clock = std::chrono::steady_clock;
    enum class Due { NotYet, Fetched, TooLate };

    // A new paste is being prepared: nothing counts until its keystroke.
    void reset() {
        armed_ = false;
        last_fetch_.reset();
    }
    // The keystroke has been typed.
    void arm(Clock::time_point keystroke_at) {
        armed_ = true;
        keystroke_at_ = keystroke_at;
        last_fetch_.reset();
    }
    bool armed() const { return armed_; }
    // The target read the whole text at `at`.
    void fetched(Clock::time_point at) {
        if (armed_) last_fetch_ = at;
    }

    // When to look again (none before the keystroke).
    std::optional<Clock::time_point> deadline(std::chrono::milliseconds at_most) const {
        if (!armed_) return std::nullopt;
        const Clock::time_point bound = keystroke_at_ + at_most;
        return last_fetch_ ? std::min(bound, *last_fetch_ + kRestoreGrace) : bound;
    }
    // Whether the content goes back at `now`; `fetch_in_flight`: a read of the
    // target's is still being answered.
    Due due(Clock::time_point now, std::chrono::milliseconds at_most, bool fetch_in_flight) const {
        if (!armed_) return Due::NotYet;
        if (last_fetch_ && !fetch_in_flight && now >= *last_fetch_ + kRestoreGrace) return Due::Fetched;
        if (now >= keystroke_at_ + at_most) return Due::TooLate;
        return Due::NotYet;
    }

private:
    bool armed_ = false;
    Clock::time_point keystroke_at_;
    std::optional<Clock::time_point> last_fetch_;
};

}  // namespace sotto::output

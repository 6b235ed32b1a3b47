// When the previous clipboard content goes back after a paste: the rule both
// desktops' clipboards follow.

#include "output/restore_clock.hpp"

#include <gtest/gtest.h>

namespace sotto::output {
namespace {

using namespace std::chrono_literals;
using Due = RestoreClock::Due;

// Each row replays one paste on a fresh clock in a fixed order: reset, an optional read, the
// keystroke, an optional read. It then checks both the verdict of due() and the time from
// deadline(). All row times are offsets from t0.
TEST(RestoreClock, FetchedThenGraceElseTheBound) {
    const auto t0 = RestoreClock::Clock::time_point{} + 1h;
    const auto at_most = 30s;
    const struct {
        const char* what;
        bool arm;
        std::optional<std::chrono::milliseconds> fetch_before_arm, fetch_after_arm;  // from t0
        // Goes to due() only; deadline() never sees it. With a read at 200ms the deadline stays
        // 300ms, though due() still answers NotYet at 5s while this is set.
        bool in_flight;
        std::chrono::milliseconds now;  // from t0
        Due due;
        std::optional<std::chrono::milliseconds> deadline;  // from t0
    } cases[] = {
        {"before the keystroke nothing is due", false, {}, {}, false, 40s, Due::NotYet, {}},
        {"a read before the keystroke is not the target's", true, 0ms, {}, false, 1s, Due::NotYet, at_most},
        {"keystroke, nobody reads yet", true, {}, {}, false, 1s, Due::NotYet, at_most},
        {"read, within the grace", true, {}, 200ms, false, 250ms, Due::NotYet, 300ms},
        {"read, the grace over", true, {}, 200ms, false, 300ms, Due::Fetched, 300ms},
        {"read, but another read still going out", true, {}, 200ms, true, 5s, Due::NotYet, 300ms},
        {"nobody read: back at the bound", true, {}, {}, false, 30s, Due::TooLate, at_most},
        {"still going out at the bound: back anyway", true, {}, 200ms, true, 30s, Due::TooLate, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RestoreClock clock;
        clock.reset();
        // The row that uses this reads at 0ms, the same instant as arm(t0), so only the call order
        // marks the read as too early.
        if (c.fetch_before_arm) clock.fetched(t0 + *c.fetch_before_arm);
        if (c.arm) clock.arm(t0);
        if (c.fetch_after_arm) clock.fetched(t0 + *c.fetch_after_arm);
        EXPECT_EQ(clock.due(t0 + c.now, at_most, c.in_flight), c.due);
        const auto deadline = clock.deadline(at_most);
        // ASSERT leaves the whole test on a mismatch, so the later rows do not run and *c.deadline
        // below is never read while empty.
        ASSERT_EQ(deadline.has_value(), c.deadline.has_value());
        if (deadline) {
            EXPECT_EQ(*deadline, t0 + *c.deadline);
        }
    }
}

// A second paste before the first restore: its keystroke starts the count anew,
// and the first paste's read does not count for it.
TEST(RestoreClock, ASecondPasteStartsAfresh) {
    const auto t0 = RestoreClock::Clock::time_point{} + 1h;
    RestoreClock clock;
    clock.arm(t0);
    clock.fetched(t0 + 100ms);
    clock.reset();
    // Without the reset, the read at 100ms would be long past its grace here.
    EXPECT_EQ(clock.due(t0 + 10s, 30s, false), Due::NotYet);
    EXPECT_FALSE(clock.deadline(30s).has_value());
    clock.arm(t0 + 10s);
    EXPECT_EQ(clock.due(t0 + 11s, 30s, false), Due::NotYet);
    // Counted from the second keystroke: 10s + 30s = 40s.
    EXPECT_EQ(clock.deadline(30s), t0 + 40s);
}

}  // namespace
}  // namespace sotto::output

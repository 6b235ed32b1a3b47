// Presses, releases and toggles as the start and stop requests the main loop
// finds, in both modes of the chord.

#include <gtest/gtest.h>

#include "ptt/requests.hpp"

namespace sotto::ptt {
namespace {

constexpr auto Hold = HotkeyMode::Hold;
constexpr auto Toggle = HotkeyMode::Toggle;
constexpr bool Active = true;
constexpr bool Idle = false;

std::string show(const Requests& r) {
    return std::string("{start ") + (r.start ? "1" : "0") + ", stop " + (r.stop ? "1" : "0") + ", held " +
           (r.held ? "1" : "0") + "}";
}

TEST(PttRequests, EachTriggerInEachModeAndState) {
    const struct {
        const char* what;
        HotkeyMode mode;
        Trigger trigger;
        bool session_active;
        Requests pending;
        Requests expected;
    } cases[] = {
        // clang-format off
        // Hold: the chord's press and release as they always were.
        {"hold press", Hold, Trigger::Press, Idle, {}, {true, false, true}},
        {"hold press after a stale release (of a refused chord) drops it", Hold, Trigger::Press, Idle,
         {false, true, false}, {true, false, true}},
        {"hold press after this dictation's release not yet seen keeps it", Hold, Trigger::Press, Active,
         {false, true, false}, {true, true, true}},
        {"hold press while recording (dropped by the loop)", Hold, Trigger::Press, Active, {}, {true, false, true}},
        {"hold release", Hold, Trigger::Release, Active, {}, {false, true, false}},
        {"hold press and release in one pass: both seen", Hold, Trigger::Release, Idle, {true, false, true},
         {true, true, false}},

        // Toggle mode: a press starts or stops.
        {"toggle press when idle starts", Toggle, Trigger::Press, Idle, {}, {true, false, true}},
        {"toggle press while recording stops", Toggle, Trigger::Press, Active, {}, {false, true, false}},
        {"second press before the start is seen takes it back", Toggle, Trigger::Press, Idle, {true, false, true},
         {false, false, false}},
        {"second press before the stop is seen takes it back", Toggle, Trigger::Press, Active, {false, true, false},
         {false, false, true}},
        {"a press after a notice's release replaces that stop", Toggle, Trigger::Press, Idle, {false, true, false},
         {true, false, true}},
        // ... and a release does nothing that could end a recording.
        {"toggle release while recording", Toggle, Trigger::Release, Active, {}, {}},
        {"toggle release while a stop waits", Toggle, Trigger::Release, Active, {false, true, false},
         {false, true, false}},
        {"toggle release before the start is seen", Toggle, Trigger::Release, Idle, {true, false, true},
         {true, false, true}},
        {"toggle release with nothing going on puts a notice away", Toggle, Trigger::Release, Idle, {},
         {false, true, false}},

        // `--ptt toggle` in hold mode.
        {"toggle command when idle starts", Hold, Trigger::Toggle, Idle, {}, {true, false, true}},
        {"toggle command while recording stops", Hold, Trigger::Toggle, Active, {}, {false, true, false}},
        {"toggle command takes back a chord release not yet seen", Hold, Trigger::Toggle, Active,
         {false, true, false}, {false, false, true}},
        // clang-format on
    };
    for (const auto& tc : cases) {
        const Requests got = next_requests(tc.mode, tc.trigger, tc.session_active, tc.pending);
        EXPECT_EQ(got, tc.expected) << tc.what << ": got " << show(got) << ", expected " << show(tc.expected);
    }
}

// The command is the same thing as a press in toggle mode, whatever the mode and
// whatever is pending.
TEST(PttRequests, TheToggleCommandIsAToggleModePressInEveryState) {
    for (const bool active : {false, true})
        for (const bool start : {false, true})
            for (const bool stop : {false, true})
                for (const bool held : {false, true}) {
                    const Requests pending{start, stop, held};
                    const Requests press = next_requests(Toggle, Trigger::Press, active, pending);
                    EXPECT_EQ(next_requests(Toggle, Trigger::Toggle, active, pending), press) << show(pending);
                    EXPECT_EQ(next_requests(Hold, Trigger::Toggle, active, pending), press) << show(pending);
                }
}

// A few presses in toggle mode with the main loop's passes between them: each
// start pass sees a start, each stop pass a stop.
TEST(PttRequests, TogglePressesAlternateAcrossPasses) {
    bool active = false;
    Requests r;
    const auto pass = [&] {
        if (std::exchange(r.start, false) && !active) active = true;
        if (std::exchange(r.stop, false) && active) active = false;
    };
    for (int n = 0; n < 3; ++n) {
        r = next_requests(Toggle, Trigger::Press, active, r);
        r = next_requests(Toggle, Trigger::Release, active, r);
        pass();
        EXPECT_TRUE(active) << n;
        r = next_requests(Toggle, Trigger::Press, active, r);
        r = next_requests(Toggle, Trigger::Release, active, r);
        pass();
        EXPECT_FALSE(active) << n;
    }
}

}  // namespace
}  // namespace sotto::ptt

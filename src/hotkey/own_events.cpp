/*
 * Holds a shared, time-stamped list of key events that are about to be posted. One side appends
 * before posting, the other removes an entry when the matching event arrives, and a single mutex
 * guards both.
 */
#include "hotkey/own_events.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

namespace sotto::hotkey {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kForgetAfter = std::chrono::seconds(3);

struct Announced {
    OwnKeyEvent event;
    Clock::time_point at;
};

struct Announcements {
    std::mutex mutex;
    std::deque<Announced> events;
};

// A function-local static is constructed on first use, and the language makes that safe across
// threads.
Announcements& announcements() {
    static Announcements a;
    return a;
}

}  // namespace

void expect_own_key_events(std::span<const OwnKeyEvent> events) {
    Announcements& a = announcements();
    const auto now = Clock::now();
    std::lock_guard lock(a.mutex);
    for (const OwnKeyEvent& e : events) a.events.push_back(Announced{e, now});
}

bool take_own_key_event(std::uint32_t keycode, bool press) {
    Announcements& a = announcements();
    std::lock_guard lock(a.mutex);
    if (a.events.empty()) return false;
    const auto now = Clock::now();
    while (!a.events.empty() && now - a.events.front().at > kForgetAfter) a.events.pop_front();
    // The match may lie anywhere in the list, and only the earliest one is erased: a key announced
    // twice needs two arrivals to be used up.
    const auto it = std::find_if(a.events.begin(), a.events.end(), [&](const Announced& x) {
        return x.event.keycode == keycode && x.event.press == press;
    });
    if (it == a.events.end()) return false;
    a.events.erase(it);
    return true;
}

void clear_own_key_events() {
    Announcements& a = announcements();
    std::lock_guard lock(a.mutex);
    a.events.clear();
}

}  // namespace sotto::hotkey

#include "ptt/requests.hpp"

namespace sotto::ptt {

namespace {

Requests toggled(bool session_active, Requests r) {
    if (session_active) {
        r.stop = !r.stop;
        r.held = !r.stop;
    } else if (r.start) {
        r.start = false;
        r.held = false;
    } else {
        // A stop still pending can only end a notice; the new start replaces it.
        r.start = true;
        r.stop = false;
        r.held = true;
    }
    return r;
}

}  // namespace

Requests next_requests(HotkeyMode mode, Trigger trigger, bool session_active, Requests pending) {
    Requests r = pending;
    if (trigger == Trigger::Toggle || (mode == HotkeyMode::Toggle && trigger == Trigger::Press)) {
        return toggled(session_active, r);
    }
    if (mode == HotkeyMode::Hold) {
        if (trigger == Trigger::Press) {
            r.start = true;
            r.held = true;
            // With nothing going on, a release still pending belongs to a chord
            // that started nothing (one refused with a dialog, whose release
            // came in late): left there, it would end this dictation at once.
            if (!session_active) r.stop = false;
        } else {
            r.stop = true;
            r.held = false;
        }
        return r;
    }
    // A release in toggle mode.
    if (!session_active && !r.start) r.stop = true;
    return r;
}

}  // namespace sotto::ptt

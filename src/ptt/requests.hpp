#pragma once
// How a press, a release or a toggle becomes the dictation's start and stop
// requests, for the chord's two modes. Pure: the caller reads the request flags,
// asks here, and stores what changed (all on the main thread).

#include "config/config.hpp"

namespace sotto::ptt {

enum class Trigger {
    Press,    // the chord became held (or `--ptt press`)
    Release,  // the chord was let go (or `--ptt release`)
    Toggle,   // `--ptt toggle`: the same in either mode
};

// The pending requests as the main loop will find them.
struct Requests {
    bool start = false;  // a start not yet handled
    bool stop = false;   // a stop not yet handled
    // Whether the latest trigger asked for a recording: in hold mode the chord is
    // held; in toggle mode the last toggle turned dictation on. It settles presses
    // and releases made while a window held the main loop.
    bool held = false;

    friend bool operator==(const Requests&, const Requests&) = default;
};

// The requests after `trigger`, given those pending and whether a dictation is in
// progress (from its start until its result is handled).
//
// Hold mode: a press asks for a start, a release for a stop; the main loop decides
// what each means then.
//
// Toggle mode, and a toggle in either mode: with a dictation in progress it asks
// for a stop, or takes back a stop not yet handled (two toggles between passes
// leave the recording running); without one it asks for a start, or takes back a
// start not yet handled (nothing begins and ends at once). A release does nothing,
// except when no dictation is in progress nor about to start: then it is a stop
// with nothing to stop, which puts away a notice the press brought up (the model
// is still loading) just as releasing the chord does in hold mode.
Requests next_requests(HotkeyMode mode, Trigger trigger, bool session_active, Requests pending);

}  // namespace sotto::ptt

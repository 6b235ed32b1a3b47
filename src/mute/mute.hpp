#pragma once
// Muting the system output while recording.

#include <memory>

namespace sotto {

class Mute {
public:
    virtual ~Mute() = default;
    // Mutes the system output until the returned guard is destroyed, which puts
    // back the state it found. Null when muting was skipped (the reason is logged).
    virtual std::shared_ptr<void> create_guard() = 0;
    // Puts the output back when an earlier run of the program ended while it was
    // muted and nothing restored it then. Called once at start-up, by the single
    // instance.
    virtual void restore_after_unclean_exit() {}
};

}  // namespace sotto

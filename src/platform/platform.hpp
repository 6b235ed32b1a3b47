#pragma once
// The process's place on the desktop: the single-instance lock, the event pump of
// the main thread and the keyboard-access check.

#include <chrono>

namespace sotto {

class Platform {
public:
    virtual ~Platform() = default;
    // False when another instance is running (the user has been told already).
    // The lock is held until cleanup_lock() or the end of the process.
    virtual bool ensure_singleton() = 0;
    // Removes the lock file and releases the lock; errors are ignored.
    virtual void cleanup_lock() = 0;
    // Opens the log file (ends the process when it cannot be opened).
    virtual void init_file_logger() = 0;
    // Handles every pending event of the main thread without waiting for new ones;
    // false when the platform asked the program to quit.
    virtual bool process_events() = 0;
    // Waits between two main-loop passes.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
    // Waits between two passes while no dictation runs: until an event for the
    // main thread arrives (a key, the toolkit, a quit request) or `bound` has passed.
    // Handles nothing; the next process_events() does.
    virtual void wait_for_events(std::chrono::milliseconds bound) = 0;
    // Warns, and once ever prompts, when the program may not observe the keyboard.
    virtual void check_accessibility() = 0;
};

}  // namespace sotto

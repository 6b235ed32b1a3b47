#pragma once
// The fatal-error hook: on std::terminate and on the fatal signals (SIGSEGV,
// SIGABRT, SIGBUS, SIGFPE, SIGILL) it puts back the mute state the live guard
// saved (PREV_STATE), then hands the error on to whatever was installed before,
// so the crash still ends the process as it would have.
//
// The signal path uses only async-signal-safe calls: the restore runs `pactl`
// through _Fork/execve with an argument vector and environment prepared ahead of
// time, waits for it a bounded while and, when it succeeded, removes the state
// file (linux_mute_state.hpp) the next start would otherwise restore from.

#include <filesystem>
#include <string>

namespace sotto::mute::platform {

// Installs the handlers (once; the caller ensures that).
void install_fatal_hook();

// Prepares the restore command for the output named `sink` from the current
// environment, and the state file to remove after it (empty: none). Called while
// no guard is live, before PREV_STATE announces one.
void prepare_fatal_restore(const std::string& sink, const std::filesystem::path& state_file);

// What the hook does before chaining: restores PREV_STATE if a guard is live.
// Async-signal-safe; runs at most once per process.
void restore_after_fatal_error() noexcept;

}  // namespace sotto::mute::platform

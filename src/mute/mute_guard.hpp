#pragma once
// The guard that mutes the system output while a recording runs and puts back the
// state it found, plus the process-wide state a fatal-error hook reads to restore
// that state if the program dies while a guard is alive.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "mute/mute.hpp"

namespace sotto::mute {

// A guard exists (or is being created). At most one guard exists at a time.
extern std::atomic<bool> GUARD_ACTIVE;

// What the live guard will restore: 0 = not muted, 1 = muted, 2 = no live guard.
// Read by the fatal-error hook, so it must stay lock-free.
inline constexpr std::uint8_t kPrevNotMuted = 0;
inline constexpr std::uint8_t kPrevMuted = 1;
inline constexpr std::uint8_t kPrevNone = 2;
extern std::atomic<std::uint8_t> PREV_STATE;
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

class MuteGuard {
public:
    // Mutes the default output; null when muting was skipped (the reason is logged).
    // What it found is written to the state file (linux_mute_state.hpp) before the
    // output is muted, so that even an end no hook sees (kill -9) can be undone by
    // the next start.
    static std::unique_ptr<MuteGuard> create();
    // Restores the mute state found at creation, on the output that was muted
    // (by its name: the default may have changed meanwhile), and removes the state
    // file once that succeeded.
    ~MuteGuard();
    MuteGuard(const MuteGuard&) = delete;
    MuteGuard& operator=(const MuteGuard&) = delete;

private:
    MuteGuard(std::string sink, bool was_muted, std::filesystem::path state_file)
        : sink_(std::move(sink)), was_muted_(was_muted), state_file_(std::move(state_file)) {}
    std::string sink_;
    bool was_muted_;
    std::filesystem::path state_file_;
};

// Puts back what the state file says, when an earlier run ended while its guard
// was alive and nothing restored the output, then removes the file (kept when the
// sound server cannot be reached, for the next try). Call at start-up, holding
// the single-instance lock: the file of a running instance is not ours to undo.
void restore_left_over_state();

// Installs the fatal-error hook (std::terminate and the fatal signals) once per
// process; later calls do nothing.
void install_panic_hook();

// The mute state of the default output (true = muted), and setting it.
Result<bool> get_mute();
Status set_mute(bool muted);

// The Mute service of the real program.
class SystemMute final : public Mute {
public:
    std::shared_ptr<void> create_guard() override;
    void restore_after_unclean_exit() override { restore_left_over_state(); }
};

}  // namespace sotto::mute

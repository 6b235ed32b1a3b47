#pragma once
// The guard that mutes the system output while a recording runs and puts back the
// state it found, plus the process-wide state a fatal-error hook reads to restore
// that state if the program dies while a guard is alive.

#include <atomic>
#include <cstdint>
#include <memory>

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
    static std::unique_ptr<MuteGuard> create();
    // Restores the mute state found at creation.
    ~MuteGuard();
    MuteGuard(const MuteGuard&) = delete;
    MuteGuard& operator=(const MuteGuard&) = delete;

private:
    explicit MuteGuard(bool was_muted) : was_muted_(was_muted) {}
    bool was_muted_;
};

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
};

}  // namespace sotto::mute

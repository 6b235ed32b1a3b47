#include "mute/mute_guard.hpp"

#include <mutex>

#include "common/log.hpp"
#include "mute/platform/linux_fatal_hook.hpp"
#include "mute/platform/linux_pulse_mute.hpp"

namespace sotto::mute {

namespace {
LogTarget logt("sotto::mute");
std::once_flag PANIC_HOOK_INSTALLED;
}  // namespace

std::atomic<bool> GUARD_ACTIVE{false};
std::atomic<std::uint8_t> PREV_STATE{kPrevNone};

std::unique_ptr<MuteGuard> MuteGuard::create() {
    if (GUARD_ACTIVE.exchange(true)) {
        logt->warn("MuteGuard: another guard already active, skipping");
        return nullptr;
    }
    install_panic_hook();

    Result<bool> muted = get_mute();
    if (!muted) {
        logt->warn("Failed to read mute state, skipping mute: {}", muted.error());
        GUARD_ACTIVE = false;
        return nullptr;
    }
    // The hook must know how to reach the sound server before it may be asked to
    // restore anything; PREV_STATE is still "no live guard" here, so it reads nothing.
    platform::prepare_fatal_restore();
    // Published before muting, so a crash while the mute request is on its way
    // still puts the output back.
    PREV_STATE = *muted ? kPrevMuted : kPrevNotMuted;
    // Muted again even when it already is: the state is ours from here on.
    if (Status s = set_mute(true); !s) {
        logt->warn("Failed to mute system audio: {}", s.error());
        // A request that timed out may still have reached the sound server and
        // muted the output after all: put back what was read, while the crash hook
        // still knows it.
        if (Status back = set_mute(*muted); !back) logt->error("Failed to restore mute state: {}", back.error());
        PREV_STATE = kPrevNone;
        GUARD_ACTIVE = false;
        return nullptr;
    }
    return std::unique_ptr<MuteGuard>(new MuteGuard(*muted));
}

MuteGuard::~MuteGuard() {
    if (Status s = set_mute(was_muted_); !s) logt->error("Failed to restore mute state: {}", s.error());
    PREV_STATE = kPrevNone;
    GUARD_ACTIVE = false;
}

void install_panic_hook() {
    std::call_once(PANIC_HOOK_INSTALLED, [] { platform::install_fatal_hook(); });
}

Result<bool> get_mute() { return platform::get_default_sink_mute(); }

Status set_mute(bool muted) { return platform::set_default_sink_mute(muted); }

std::shared_ptr<void> SystemMute::create_guard() {
    std::unique_ptr<MuteGuard> guard = MuteGuard::create();
    if (!guard) return nullptr;
    return std::shared_ptr<MuteGuard>(std::move(guard));
}

}  // namespace sotto::mute

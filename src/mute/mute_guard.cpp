#include "mute/mute_guard.hpp"

#include <mutex>
#include <optional>

#include "common/log.hpp"
#include "mute/platform/linux_fatal_hook.hpp"
#include "mute/platform/linux_mute_state.hpp"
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

    Result<platform::SinkState> sink = platform::get_default_sink();
    if (!sink) {
        logt->warn("Failed to read mute state, skipping mute: {}", sink.error());
        GUARD_ACTIVE = false;
        return nullptr;
    }
    bool was_muted = sink->muted;
    const std::filesystem::path state_file = platform::mute_state_path();
    // A file left by an earlier run whose restore failed at start: the output is
    // still muted by us, and what it was before is what the file says.
    if (Result<std::optional<platform::SavedMute>> left = platform::load_mute_state(state_file);
        left && *left && (*left)->sink == sink->name) {
        was_muted = (*left)->was_muted;
    }
    // The hook must know how to reach the sound server before it may be asked to
    // restore anything; PREV_STATE is still "no live guard" here, so it reads nothing.
    platform::prepare_fatal_restore(sink->name, state_file);
    if (Status saved = platform::save_mute_state(state_file, {sink->name, was_muted}); !saved) {
        logt->warn("Failed to record mute state: {:#}", saved.error());
    }
    // Published before muting, so a crash while the mute request is on its way
    // still puts the output back.
    PREV_STATE = was_muted ? kPrevMuted : kPrevNotMuted;
    // Muted again even when it already is: the state is ours from here on.
    if (Status s = platform::set_sink_mute(sink->name, true); !s) {
        logt->warn("Failed to mute system audio: {}", s.error());
        // A request that timed out may still have reached the sound server and
        // muted the output after all: put back what was read, while the crash hook
        // still knows it.
        if (Status back = platform::set_sink_mute(sink->name, was_muted); !back) {
            logt->error("Failed to restore mute state: {}", back.error());
        } else {
            platform::remove_mute_state(state_file);
        }
        PREV_STATE = kPrevNone;
        GUARD_ACTIVE = false;
        return nullptr;
    }
    return std::unique_ptr<MuteGuard>(new MuteGuard(sink->name, was_muted, state_file));
}

MuteGuard::~MuteGuard() {
    const Status restored = platform::set_sink_mute(sink_, was_muted_);
    if (!restored) logt->error("Failed to restore mute state: {}", restored.error());
    PREV_STATE = kPrevNone;
    // Kept after a failed restore: the next start tries again.
    if (restored) platform::remove_mute_state(state_file_);
    GUARD_ACTIVE = false;
}

void restore_left_over_state() {
    if (GUARD_ACTIVE.load()) return;  // a live guard's file is its own
    const std::filesystem::path path = platform::mute_state_path();
    Result<std::optional<platform::SavedMute>> left = platform::load_mute_state(path);
    if (!left) {
        logt->warn("Ignoring the mute state left by an earlier run: {:#}", left.error());
        platform::remove_mute_state(path);
        return;
    }
    if (!*left) return;
    const platform::SavedMute& saved = **left;
    bool sink_missing = false;
    if (Status s = platform::set_sink_mute(saved.sink, saved.was_muted, &sink_missing); !s) {
        logt->warn("Failed to restore the mute state left by an earlier run: {:#}", s.error());
        if (sink_missing) platform::remove_mute_state(path);  // that output is gone: nothing to put back
        return;
    }
    logt->info("Restored the mute state of {} left by an earlier run ({})", saved.sink,
               saved.was_muted ? "muted" : "not muted");
    platform::remove_mute_state(path);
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

#pragma once
// The single-instance lock file: sotto.lock holding the owner's process
// identifier, in $XDG_RUNTIME_DIR, else the user's cache folder, else /tmp.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace sotto::platform {

// Where the lock file lives: $XDG_RUNTIME_DIR, then $XDG_CACHE_HOME or ~/.cache,
// then /tmp (only absolute folders count).
std::filesystem::path lock_file_path();

enum class LockOutcome {
    Acquired,       // the file now holds our identifier
    OtherInstance,  // another live instance holds it (or the file cannot be read)
    Failed,         // the file can neither be created nor replaced
};

struct LockResult {
    LockOutcome outcome;
    std::optional<Error> error;  // with Failed
};

// How many times a stale lock file is removed and creation tried again before
// giving up (an undeletable stale file would otherwise be retried for ever).
inline constexpr int kLockAttempts = 5;

// Takes the lock at `path` for process `self`. Creation is exclusive and the file
// is written with mode 0600; a file whose content is no identifier, or names a
// process that is gone, is not this program or is `self`, is replaced. Concurrent
// starts are serialised on the folder (flock), so two starts at the same moment
// end with one owner.
LockResult acquire_lock(const std::filesystem::path& path, pid_t self, int attempts = kLockAttempts);

// Removes the lock file; errors are ignored.
void remove_lock(const std::filesystem::path& path);

// Whether `pid` is a live process of this program: signal 0 reaches it, and its
// name (/proc/PID/comm, else `ps -p PID -o comm=`) is "sotto" or ends in "/sotto".
bool is_sotto_process_alive(std::uint32_t pid);

}  // namespace sotto::platform

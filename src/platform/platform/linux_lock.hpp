#pragma once
// The single-instance lock: the file sotto.lock in the private folder, holding the
// owner's process identifier, and an advisory lock (flock) on it that the owner
// keeps for its whole life. The kernel drops that lock when the owner ends in any
// way (quit, crash, kill -9), so a leftover file never blocks a start and the
// running instance is recognised whatever its executable is called.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "common/error.hpp"

namespace sotto::platform {

// private_folder_path() / "sotto.lock".
std::filesystem::path lock_file_path();

enum class LockOutcome {
    Acquired,       // we hold the lock; the file holds our identifier
    OtherInstance,  // a live process holds it
    Failed,         // the folder or the file is unusable (see the error)
};

// The held lock; released (and the file left in place) on destruction.
class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    ~InstanceLock() { release(); }
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Removes the file while still holding the lock, then releases it: a start that
    // opened the old file meanwhile sees that it is gone and opens the new one.
    void remove();
    void release();

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

struct LockResult {
    LockOutcome outcome;
    std::optional<Error> error;          // with Failed
    std::optional<std::uint32_t> owner;  // with OtherInstance, when the file names it
    InstanceLock lock;                   // with Acquired
};

// How often a start whose opened file was removed or replaced under it (the owner
// quitting at that moment) opens the file again before giving up.
inline constexpr int kLockAttempts = 5;

// Takes the lock at `path` for process `self`. The folder is made private first
// (ensure_private_folder); only a regular file of ours is opened, without
// following a link and without waiting on anything (a FIFO there cannot hang the
// start). Who holds the lock is decided by flock alone; the content is only
// what the owner wrote (our identifier, once the lock is ours).
LockResult acquire_lock(const std::filesystem::path& path, pid_t self, int attempts = kLockAttempts);

}  // namespace sotto::platform

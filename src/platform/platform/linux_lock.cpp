/*
 * Decides whether this process is the single instance by taking a non-blocking flock on a file in
 * a private folder. acquire_lock() checks the folder, opens and checks the file, locks it,
 * confirms that the path still names it, and only then writes the process identifier. The
 * descriptor is owned by an InstanceLock from the moment it is open, so failures and retries close
 * it, while success moves it out to the caller.
 */
#include "platform/platform/linux_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/platform/linux_private_folder.hpp"
#include "platform/single_instance.hpp"

namespace sotto::platform {

namespace {

LogTarget logt("sotto::platform");

// Truncates first so that a shorter identifier leaves no old digits behind: 99 written over 12345
// would otherwise read 99345. The loop continues after short writes and interrupted calls, with
// `done` as both text and file offset.
bool write_all_at_start(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads at most 64 bytes from the start; an empty or unreadable file gives no owner, which the
// caller still reports as another instance.
std::optional<std::uint32_t> read_owner(int fd) {
    char buf[64];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return parse_lock_owner(std::string_view(buf, static_cast<std::size_t>(n)));
}

// Whether `path` still names the file open at `fd` (it may have been removed or
// replaced between our open and our flock).
bool still_at_path(int fd, const std::filesystem::path& path) {
    struct stat by_fd {};
    struct stat by_path {};
    // lstat looks at a link itself, so a symbolic link put at the path does not pass for our file.
    if (::fstat(fd, &by_fd) != 0 || ::lstat(path.c_str(), &by_path) != 0) return false;
    // An inode number is unique only within its device, so both must match.
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

// The source is left at -1, so its destructor does not close the descriptor that now belongs to
// this object.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    // Without this test a self-assignment would release the lock it is meant to keep.
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

void InstanceLock::remove() {
    // Unlinks before closing: once the lock is dropped, another start could own the file at this
    // path. Without a held lock nothing is removed.
    if (fd_ >= 0) ::unlink(path_.c_str());
    release();
}

void InstanceLock::release() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the flock
    // Makes a second call, such as the destructor's after remove(), do nothing.
    fd_ = -1;
}

std::filesystem::path lock_file_path() { return private_folder_path() / kLockFileName; }

LockResult acquire_lock(const std::filesystem::path& path, pid_t self, int attempts) {
    const auto failed = [](Error error) { return LockResult{LockOutcome::Failed, std::move(error), std::nullopt, {}}; };
    // A bare file name has an empty parent path, which stands for the current folder.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (Status folder = ensure_private_folder(dir); !folder) {
        return failed(folder.error().context(fmt::format("Unsafe lock folder for {}", path.string())));
    }

    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Never blocks (a FIFO would wait for a writer), never follows a link.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == ELOOP) return failed(Error(fmt::format("Lock file {} is a symbolic link", path.string())));
            return failed(Error::from_errno(fmt::format("Failed to open lock file {}", path.string()), errno));
        }
        // Takes over the descriptor, so each return and the `continue` below close it.
        InstanceLock lock(fd, path);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            return failed(Error(fmt::format("Lock file {} is not a regular file", path.string())));
        }
        if (st.st_uid != ::geteuid()) {
            return failed(
                Error(fmt::format("Lock file {} belongs to another user (uid {})", path.string(), st.st_uid)));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // The owner is read before `lock` closes the descriptor on return.
            if (errno == EWOULDBLOCK) return {LockOutcome::OtherInstance, std::nullopt, read_owner(fd), {}};
            return failed(Error::from_errno(fmt::format("Failed to lock {}", path.string()), errno));
        }
        // The owner before us may have removed the file on its way out after we
        // opened it, and a third start made a new one: holding the old one would
        // make two instances.
        if (!still_at_path(fd, path)) continue;
        ::fchmod(fd, 0600);
        // A failed write only warns, since the flock, not the content, makes us the owner.
        if (!write_all_at_start(fd, std::to_string(self))) {
            logt->warn("Failed to write lock file {}: {}", path.string(), std::generic_category().message(errno));
        }
        return {LockOutcome::Acquired, std::nullopt, std::nullopt, std::move(lock)};
    }
    return failed(Error(fmt::format("Lock file {} kept being replaced", path.string())));
}

}  // namespace sotto::platform

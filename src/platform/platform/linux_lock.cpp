/*
 * Keeps one instance running by means of a file that holds the owner's process identifier.
 * acquire_lock() holds a flock on the folder while it tries an exclusive create; if the file
 * exists, it reads the owner, and either reports another instance or unlinks the stale file and
 * tries again. An owner counts only when signal 0 reaches it and its process name matches, read
 * from /proc or, failing that, from ps.
 */
#include "platform/platform/linux_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/single_instance.hpp"

extern char** environ;

namespace sotto::platform {

namespace {

LogTarget logt("sotto::platform");

// How long a start waits for another start that is checking the lock right now.
constexpr auto kGuardWait = std::chrono::seconds(10);

// Unset, empty and relative values all give nothing, so the caller moves on to its next candidate
// folder.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// An exclusive flock on the lock's folder while one start checks and replaces the
// file; released on destruction. Without it, two starts that both find a stale
// file could each remove the other's fresh one.
class FolderGuard {
public:
    explicit FolderGuard(const std::filesystem::path& dir) {
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + kGuardWait;
        // A blocking flock could hang the start behind a stuck holder, so a non-blocking try is
        // repeated every 5 ms until the deadline.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                logt->warn("Could not serialise the single-instance check on {}", dir.string());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FolderGuard() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the flock
    }
    // A copy would close the same descriptor twice and release the flock early.
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

private:
    int fd_ = -1;
};

// write() may take only part of the text; if 3 of the 5 bytes of "12345" go out, the next round
// starts at "4".
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// `ps -p PID -o comm=`, run from an argument list; nothing when it cannot run.
std::optional<std::string> ps_comm(std::uint32_t pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output loses the close-on-exec flag, so ps keeps it while both
    // original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string pid_text = std::to_string(pid);
    std::string a0 = "ps", a1 = "-p", a3 = "-o", a4 = "comm=";
    char* argv[] = {a0.data(), a1.data(), pid_text.data(), a3.data(), a4.data(), nullptr};
    pid_t child = -1;
    const int rc = posix_spawnp(&child, "ps", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawnp returns the error number itself, and on failure there is no child to read from
    // or wait for.
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buf[256];
    // Reads until end of file, which comes only because the parent has already closed its own
    // write end.
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Collects the child so that no zombie stays behind; its exit status is not used.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    return out;
}

}  // namespace

std::filesystem::path lock_file_path() {
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime / kLockFileName;
    if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache / kLockFileName;
    if (auto home = absolute_env("HOME")) return *home / ".cache" / kLockFileName;
    return std::filesystem::path("/tmp") / kLockFileName;
}

bool is_sotto_process_alive(std::uint32_t pid) {
    // 0 and anything beyond pid_t's range would make kill() address a process group.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // Signal 0 delivers nothing; kill() only checks that the process exists and may be signalled.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::string name;
    if (Result<std::string> comm = read_file(fmt::format("/proc/{}/comm", pid), "comm")) {
        name = std::move(comm).value();
    } else if (std::optional<std::string> out = ps_comm(pid)) {
        name = std::move(*out);
    } else {
        return false;
    }
    // The name arrives with a line end, so "sotto\n" must be trimmed before it is compared.
    return is_sotto_process_name(trim(to_utf8_lossy(name)));
}

LockResult acquire_lock(const std::filesystem::path& path, pid_t self, int attempts) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);  // a missing cache folder; failures show at creation
    }
    // Held until the function returns, so that reading, judging, unlinking and creating form one
    // step for other starts that hold the same guard.
    const FolderGuard guard(dir);

    int last_removal_error = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // O_EXCL makes the existence test and the creation one atomic act: an existing file gives
        // EEXIST instead of being opened.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            if (!write_all(fd, std::to_string(self))) {
                logt->warn("Failed to write lock file {}: {}", path.string(), std::generic_category().message(errno));
            }
            ::close(fd);
            return {LockOutcome::Acquired, std::nullopt};
        }
        // Removing a file cannot cure other errors, such as a folder without write permission, so
        // they end the attempts at once.
        if (errno != EEXIST) {
            return {LockOutcome::Failed,
                    Error::from_errno(fmt::format("Failed to create lock file {}", path.string()), errno)};
        }

        Result<std::string> content = read_file(path, "lock");
        if (!content) {
            struct stat st {};
            // A file that has vanished uses up one attempt and creation is tried again; one that
            // exists but cannot be read counts as held.
            if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;  // its owner just removed it
            return {LockOutcome::OtherInstance, std::nullopt};
        }
        const std::optional<std::uint32_t> owner = parse_lock_owner(*content);
        // With "4321" in the file, process 5000 backs off if 4321 is a live instance, but a
        // process that is itself 4321 treats the file as stale.
        if (owner && static_cast<pid_t>(*owner) != self && is_sotto_process_alive(*owner)) {
            return {LockOutcome::OtherInstance, std::nullopt};
        }
        // Not an identifier, our own (left by an earlier process with the same
        // identifier), a dead process or another program: stale.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) last_removal_error = errno;
    }
    // Reached once the attempts are used up. The saved number of the last failed unlink supplies
    // the cause, since later calls may have overwritten errno.
    Error error(fmt::format("Failed to replace stale lock file {}", path.string()));
    if (last_removal_error != 0) error = Error::from_errno(error.message(), last_removal_error);
    return {LockOutcome::Failed, std::move(error)};
}

void remove_lock(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace sotto::platform

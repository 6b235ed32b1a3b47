#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace sotto {
namespace {

Status os_error(std::string_view context, int err) { return Error::from_errno(std::string(context), err); }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

namespace {

// The file a save replaces: `path` itself, or the file at the end of its chain of
// symbolic links (which need not exist yet). Replacing the link instead would
// turn it into a regular file and cut it off from its target.
Result<std::filesystem::path> link_target(std::filesystem::path path, std::string_view context) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return Error::from_errno(std::string(context), errno);
        if (static_cast<std::size_t>(n) >= target.size()) return Error::from_errno(std::string(context), ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(target);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return Error::from_errno(std::string(context), ELOOP);
}

// The temporary files of saves to `name`: ".<name>.tmp.<pid>.<n>".
std::string temporary_prefix(const std::filesystem::path& name) { return "." + name.string() + ".tmp."; }

// Removes the temporary files that an interrupted save of `target` left behind.
// A save in progress holds a lock on its temporary file, so only abandoned ones
// can be locked here; a file created a moment ago may not be locked yet and is
// left for a later save.
void remove_abandoned_temporaries(const std::filesystem::path& dir, const std::filesystem::path& target) {
    constexpr std::int64_t kMinAgeNs = 10'000'000'000;
    const std::string prefix = temporary_prefix(target.filename());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            const auto ns = [](const timespec& t) {
                return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
            };
            if (ns(now) - ns(st.st_mtim) > kMinAgeNs) ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view content, std::string_view context,
                         mode_t mode) {
    static std::atomic<unsigned> counter{0};
    auto resolved = link_target(path, context);
    if (!resolved) return resolved.take_error();
    const std::filesystem::path& target = *resolved;
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    remove_abandoned_temporaries(dir, target);
    const auto tmp = dir / (temporary_prefix(target.filename()) + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1)));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return os_error(context, errno);
    // The lock marks the file as in use until the rename; it goes with the last
    // descriptor, which is `lock_fd` once the data is written.
    const int lock_fd = ::flock(fd, LOCK_EX) == 0 ? ::dup(fd) : -1;
    const auto fail = [&](int err) {
        ::unlink(tmp.c_str());
        if (lock_fd >= 0) ::close(lock_fd);
        return os_error(context, err);
    };
    if (!write_all(fd, content) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    if (lock_fd >= 0) ::close(lock_fd);
    // Make the rename itself durable.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::string_view context) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(std::string(context), errno);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Error::from_errno(std::string(context), err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

bool file_stamp_settled(const FileStamp& stamp) {
    // Well above the file systems' time-stamp granularity (a clock tick).
    constexpr std::int64_t kSettleNs = 100'000'000;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return now_ns - stamp.ctime_ns > kSettleNs && now_ns - stamp.mtime_ns > kSettleNs;
}

}  // namespace sotto

/*
 * Picks a per-user folder from the environment and makes sure that it is private.
 * private_folder_path only works out a name and touches no disk; ensure_private_folder takes a
 * path, creates what is missing, then opens the result and judges its owner and mode through that
 * one descriptor. An existing folder keeps its mode, so the checks after creation decide whether
 * it is accepted.
 */
#include "platform/platform/linux_private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

namespace sotto::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as missing too: its first character is the terminator, not '/'.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// mkdir for each missing component; only the ones made here get 0700 (the umask
// cannot widen it: it only takes bits away).
int make_folders(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // An existing component is no error here, whatever it is; a file or link as the last one
        // is caught by the open in ensure_private_folder.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

}  // namespace

std::filesystem::path private_folder_path() {
    if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime;
    if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache / "sotto";
    if (auto home = absolute_env("HOME")) return *home / ".cache" / "sotto";
    return std::filesystem::path(fmt::format("/tmp/sotto-{}", ::geteuid()));
}

Status ensure_private_folder(const std::filesystem::path& dir) {
    // Without this, a path such as "a/../b" would leave a stray folder "a" behind.
    const std::filesystem::path normal = dir.lexically_normal();
    if (const int err = make_folders(normal); err != 0) {
        return Error::from_errno(fmt::format("Failed to create folder {}", normal.string()), err);
    }
    // Judged on the folder itself, not on whatever a link there leads to.
    const int fd = ::open(normal.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno == ELOOP ? ENOTDIR : errno;
        return Error::from_errno(fmt::format("Failed to open folder {}", normal.string()), err);
    }
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Error::from_errno(fmt::format("Failed to open folder {}", normal.string()), err);
    if (st.st_uid != ::geteuid()) {
        return Error(fmt::format("Folder {} belongs to another user (uid {})", normal.string(), st.st_uid));
    }
    // Any group or other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
    if ((st.st_mode & 077) != 0) {
        return Error(fmt::format("Folder {} is open to other users (mode {:04o})", normal.string(),
                                 static_cast<unsigned>(st.st_mode & 07777)));
    }
    return {};
}

}  // namespace sotto::platform

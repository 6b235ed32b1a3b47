#include "mute/platform/linux_mute_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "platform/platform/linux_private_folder.hpp"

namespace sotto::mute::platform {

namespace {

// Longer than any output name the server accepts; a larger file is not ours.
constexpr std::size_t kMaxStateSize = 4096;

}  // namespace

std::filesystem::path mute_state_path() { return sotto::platform::private_folder_path() / "sotto-mute.state"; }

Status save_mute_state(const std::filesystem::path& path, const SavedMute& state) {
    const std::string context = fmt::format("Failed to write mute state file {}", path.string());
    if (Status folder = sotto::platform::ensure_private_folder(path.parent_path()); !folder) {
        return folder.error().context(context);
    }
    return write_file_atomic(path, fmt::format("{}\n{}\n", state.was_muted ? 1 : 0, state.sink), context, 0600);
}

Result<std::optional<SavedMute>> load_mute_state(const std::filesystem::path& path) {
    const std::string context = fmt::format("Failed to read mute state file {}", path.string());
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<SavedMute>();
        return Error::from_errno(context, errno);
    }
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        char buf[kMaxStateSize + 1];
        ssize_t n = 0;
        while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {}
        if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
    } else {
        ::close(fd);
        return Error::with_cause(context, "not a regular file of ours");
    }
    ::close(fd);
    const auto first = text.find('\n');
    const auto second = first == std::string::npos ? std::string::npos : text.find('\n', first + 1);
    const std::string flag = text.substr(0, first);
    if (second == std::string::npos || text.size() > kMaxStateSize || (flag != "0" && flag != "1") ||
        second == first + 1) {
        return Error::with_cause(context, "unexpected content");
    }
    return std::optional<SavedMute>(SavedMute{text.substr(first + 1, second - first - 1), flag == "1"});
}

void remove_mute_state(const std::filesystem::path& path) { ::unlink(path.c_str()); }

}  // namespace sotto::mute::platform

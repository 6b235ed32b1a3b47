/*
 * Turns launch at login on or off by writing or unlinking one desktop entry. Both directions take
 * the location from entry_path(), so they act on the same file as long as the environment
 * variables it reads stay the same. Failures are returned as Error values, with the failed step as
 * the message and the reason as its cause.
 */
#include "autostart/platform/linux_autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "autostart/desktop_entry.hpp"
#include "common/fs.hpp"
#include "common/utf8.hpp"

namespace sotto::autostart {

namespace {

// The running executable's absolute path, as the kernel knows it.
Result<std::string> current_exe() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::from_errno("Failed to get current exe path", errno);
    // readlink() cuts a long target short without an error and adds no terminator, so a completely
    // filled buffer counts as too long; the longest accepted path has 4095 bytes.
    if (static_cast<std::size_t>(n) >= buf.size())
        return Error::with_cause("Failed to get current exe path", "path too long");
    buf.resize(static_cast<std::size_t>(n));
    // A desktop entry is UTF-8 text: a path that is not cannot be written faithfully.
    if (!is_valid_utf8(buf)) return Error::with_cause("Failed to get current exe path", "path is not valid UTF-8");
    return buf;
}

}  // namespace

Result<std::filesystem::path> entry_path() {
    std::filesystem::path base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // An empty or relative XDG_CONFIG_HOME is treated as unset and HOME is tried next, under the
    // same condition.
    if (xdg != nullptr && xdg[0] == '/') base = xdg;
    else if (home != nullptr && home[0] == '/') base = std::filesystem::path(home) / ".config";
    else return Error("Failed to locate home directory");

    const std::filesystem::path dir = (base / "autostart").lexically_normal();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::with_cause("Failed to create autostart directory", ec.message());
    // Checked separately so that something other than a directory at this path gives an error even
    // when the call above reported none.
    if (!std::filesystem::is_directory(dir, ec)) {
        return Error::with_cause("Failed to create autostart directory", std::generic_category().message(ENOTDIR));
    }
    return dir / entry_file_name();
}

Status enable() {
    // The executable is resolved before entry_path() runs, so a failure here creates no folder and
    // leaves an existing entry untouched.
    Result<std::string> exe = current_exe();
    if (!exe) return exe.take_error();
    const std::string text = desktop_entry_text(*exe);
    Result<std::filesystem::path> path = entry_path();
    if (!path) return path.take_error();
    const std::string context = fmt::format("Failed to write autostart entry: {}", path->string());
    if (Status written = write_file_atomic(*path, text, context, 0644); !written) return written;
    // The file is created through the umask; the entry is meant to be world-readable.
    if (::chmod(path->c_str(), 0644) != 0) return Error::from_errno(context, errno);
    return {};
}

// Since it goes through entry_path(), disabling also creates a missing autostart folder and fails
// when that is impossible.
Status disable() {
    Result<std::filesystem::path> path = entry_path();
    if (!path) return path.take_error();
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return Error::from_errno(fmt::format("Failed to remove autostart entry: {}", path->string()), errno);
    }
    return {};
}

}  // namespace sotto::autostart

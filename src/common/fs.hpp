#pragma once
// File helpers shared by the stored-data modules.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sotto {

// Replaces `path` with `content` atomically: writes a temporary file in the same
// folder (created with `mode`, less the umask), flushes and fsyncs it, then
// renames it over the target. A failed or interrupted write leaves the old file
// untouched. When `path` is a symbolic link, the file it leads to is replaced and
// the link stays. Temporary files that an interrupted save left behind are
// removed by the next save of the same file.
// The error's message is `context` (for example "Failed to write config file: ...")
// with the OS error as cause.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, std::string_view context,
                         mode_t mode = 0600);

// Reads a whole file. The error's message is `context` with the OS error as cause.
Result<std::string> read_file(const std::filesystem::path& path, std::string_view context);

// What identifies one version of a file's content without reading it: the file
// itself (device, inode), its size and its change times in nanoseconds.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path` (following links); nothing when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Whether a stamp can stand for the content read after it was taken: the file
// must have been left alone for a moment before, since file-system time stamps
// are coarser than a nanosecond and two quick writes of the same size could
// otherwise carry the same stamp.
bool file_stamp_settled(const FileStamp& stamp);

}  // namespace sotto

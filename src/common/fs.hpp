#pragma once
// File helpers shared by the stored-data modules.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sotto {

// Replaces `path` with `content` atomically: writes a temporary file in the same
// folder (created with `mode`), flushes and fsyncs it, then renames it over the
// target. A failed or interrupted write leaves the old file untouched.
// The error's message is `context` (for example "Failed to write config file: ...")
// with the OS error as cause.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, std::string_view context,
                         mode_t mode = 0600);

// Reads a whole file. The error's message is `context` with the OS error as cause.
Result<std::string> read_file(const std::filesystem::path& path, std::string_view context);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace sotto

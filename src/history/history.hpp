#pragma once
// The dictation history: history.json in the configuration folder, a JSON array
// of entries, oldest first, at most kMaxHistoryEntries.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sotto {

inline constexpr std::size_t kMaxHistoryEntries = 500;

struct HistoryEntry {
    std::string time;               // local time, "%Y-%m-%d %H:%M:%S"
    std::string text;               // the delivered text
    std::uint64_t duration_ms = 0;  // recording length; 0 in files of older versions

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct HistoryStats {
    std::size_t count = 0;
    std::uint64_t total_ms = 0;

    friend bool operator==(const HistoryStats&, const HistoryStats&) = default;
};

// config_dir() / "history.json".
Result<std::filesystem::path> history_path();

// The stored entries; a missing, empty or white-space-only file is an empty history.
Result<std::vector<HistoryEntry>> load_history();

// Replaces history.json with `entries` (atomically, mode 0600).
Status save_history(const std::vector<HistoryEntry>& entries);

// Appends an entry stamped with the current local time, dropping the oldest
// entries beyond kMaxHistoryEntries. When the stored file cannot be read or
// parsed, the entry is refused with that error and the file is left as it is.
Status append_history(std::string_view text, std::uint64_t duration_ms);

// Replaces the history with an empty one (the file then holds "[]").
Status clear_history();

HistoryStats compute_stats(const std::vector<HistoryEntry>& entries);

// "1h 2m 3s", "2m 3s" or "3s"; sub-second parts are dropped.
std::string format_duration(std::uint64_t ms);

// Writes every entry as "[<time>] <text>\n", oldest first, to `destination`
// (a temporary file beside it, renamed over it once complete). A missing history
// exports as an empty file; an unreadable one fails with load_history's error and
// leaves `destination` as it was.
Status export_history_to_txt(const std::filesystem::path& destination);

// The JSON text save_history writes (2-space indent, non-ASCII as is, "[]" when
// empty, no trailing line feed).
Result<std::string> serialize_history(const std::vector<HistoryEntry>& entries);

// Parses history JSON text. The error's message is
// "Failed to parse history file: <source_name>" with the reader's message as cause.
Result<std::vector<HistoryEntry>> parse_history(std::string_view text, std::string_view source_name);

}  // namespace sotto

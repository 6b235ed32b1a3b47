#pragma once
// The single-instance lock's rules that do not touch the system: what a lock file's
// content means and which process names are this program.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sotto::platform {

// The lock file's name, in the runtime, cache or temp folder.
inline constexpr std::string_view kLockFileName = "sotto.lock";

// The owner's process identifier held by a lock file: the trimmed text as a
// decimal number that fits 32 bits unsigned; nothing for any other content.
std::optional<std::uint32_t> parse_lock_owner(std::string_view content);

// Whether a process name (as `ps -o comm=` or /proc/PID/comm print it, trimmed)
// is this program: "sotto" or a path ending in "/sotto".
bool is_sotto_process_name(std::string_view name);

// Whitespace (blank, tab, line feed, carriage return, vertical tab, form feed)
// removed from both ends.
std::string_view trim(std::string_view text);

}  // namespace sotto::platform

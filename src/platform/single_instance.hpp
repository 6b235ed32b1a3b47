#pragma once
// The single-instance lock's rules that do not touch the system: what a lock file's
// content means. Who holds the lock is the kernel's to say (linux_lock.hpp), never
// judged by a process's name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sotto::platform {

// The lock file's name, in the private folder (linux_private_folder.hpp).
inline constexpr std::string_view kLockFileName = "sotto.lock";

// The owner's process identifier held by a lock file: the trimmed text as a
// decimal number that fits 32 bits unsigned; nothing for any other content.
std::optional<std::uint32_t> parse_lock_owner(std::string_view content);

// Whitespace (blank, tab, line feed, carriage return, vertical tab, form feed)
// removed from both ends.
std::string_view trim(std::string_view text);

}  // namespace sotto::platform

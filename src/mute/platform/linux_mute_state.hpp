#pragma once
// What a live guard muted, kept in a small file in the private folder while the
// output is muted: a crash the fatal-error hook cannot see (kill -9, a hook whose
// restore did not finish) leaves the file behind, and the next start of the
// program, holding the single-instance lock, puts the output back from it.
//
// Content: "0" or "1" (the state to put back) on the first line, the output's name
// on the second.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace sotto::mute::platform {

struct SavedMute {
    std::string sink;
    bool was_muted = false;
    friend bool operator==(const SavedMute&, const SavedMute&) = default;
};

// private_folder_path() / "sotto-mute.state".
std::filesystem::path mute_state_path();

// Replaces the file at `path` (mode 0600) after making its folder private.
Status save_mute_state(const std::filesystem::path& path, const SavedMute& state);

// Nothing when there is no file; an error when it cannot be read, is no regular
// file or does not hold a state.
Result<std::optional<SavedMute>> load_mute_state(const std::filesystem::path& path);

void remove_mute_state(const std::filesystem::path& path);

}  // namespace sotto::mute::platform

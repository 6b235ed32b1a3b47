#pragma once
// The folder where this user's running instance keeps what must not be shared
// with anyone else: the single-instance lock and the state a crash would leave
// behind (the mute state to put back). No Qt, no X: the mute layer uses it too.

#include <filesystem>

#include "common/error.hpp"

namespace sotto::platform {

// $XDG_RUNTIME_DIR; else the folder "sotto" in $XDG_CACHE_HOME or ~/.cache; else
// /tmp/sotto-<uid>. Only absolute variables count. A shared folder is never used
// itself: another user could put anything there under our names.
std::filesystem::path private_folder_path();

// Makes `dir` a folder only we can enter: creates it (and missing parents) with
// mode 0700 and refuses what is there when it is not a folder (a symbolic link
// counts as not one), belongs to another user or lets group or others in.
Status ensure_private_folder(const std::filesystem::path& dir);

}  // namespace sotto::platform

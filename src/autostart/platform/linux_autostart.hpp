#pragma once
// Launch at login on a freedesktop session: an entry in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), read by the session
// manager at the next login. Nothing is started or stopped now.

#include <filesystem>

#include "autostart/autostart.hpp"
#include "common/error.hpp"

namespace sotto::autostart {

// The entry's path; creates the autostart folder (and its parents) when missing.
Result<std::filesystem::path> entry_path();

// Writes (or rewrites) the entry for the running executable; mode 0644.
Status enable();

// Removes the entry; a missing entry is success.
Status disable();

class XdgAutostart final : public Autostart {
public:
    Status set_enabled(bool enabled) override { return enabled ? enable() : disable(); }
};

}  // namespace sotto::autostart

#pragma once
// The default output's mute state through libpulse. Each call makes its own short
// connection and is bounded in time, so a sound server that accepts connections
// but never answers costs the caller at most kMuteTimeout.

#include <chrono>

#include "common/error.hpp"

namespace sotto::mute::platform {

inline constexpr std::chrono::milliseconds kMuteTimeout{1000};

Result<bool> get_default_sink_mute();
Status set_default_sink_mute(bool muted);

}  // namespace sotto::mute::platform

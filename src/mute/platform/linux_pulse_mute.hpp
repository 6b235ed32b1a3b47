#pragma once
// The default output's mute state through libpulse. Each call makes its own short
// connection and is bounded in time, so a sound server that accepts connections
// but never answers costs the caller at most kMuteTimeout.

#include <chrono>
#include <string>

#include "common/error.hpp"

namespace sotto::mute::platform {

inline constexpr std::chrono::milliseconds kMuteTimeout{1000};

// The default output as the server names it, and whether it is muted.
struct SinkState {
    std::string name;
    bool muted = false;
};

Result<bool> get_default_sink_mute();
Result<SinkState> get_default_sink();
Status set_default_sink_mute(bool muted);
// By name: the output that was muted, whichever is the default by now. With
// `sink_missing`, says whether the server answered that no such output exists.
Status set_sink_mute(const std::string& sink, bool muted, bool* sink_missing = nullptr);

}  // namespace sotto::mute::platform

#pragma once
// The microphone as a recording uses it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "session/channels.hpp"

namespace sotto {

// A running capture.
struct CaptureStart {
    // Releasing the last reference stops the microphone and destroys the capture
    // callback's chunk sender.
    std::shared_ptr<void> stream;
    // Turns true when the device fails while capturing.
    std::shared_ptr<std::atomic<bool>> stream_error;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // Starts capturing the default input at `sample_rate`, one chunk per device
    // buffer offered to `chunk_sender` without waiting.
    virtual Result<CaptureStart> start_capture(std::uint32_t sample_rate, ChunkSender chunk_sender) = 0;
    // The current input level, 0-100.
    virtual std::uint8_t get_volume_level() = 0;
};

}  // namespace sotto

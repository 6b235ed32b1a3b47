#pragma once
// PulseAudio input layer: opens the server's default source on a
// pa_threaded_mainloop and runs the conversion pipeline in the read callback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "session/channels.hpp"

namespace sotto::audio::platform {

class PulseCapture;
struct PulseCaptureDeleter {
    void operator()(PulseCapture* p) const noexcept;
};
// Destroying it closes the stream (the microphone) and then destroys the
// callback's chunk sender.
using PulseCapturePtr = std::unique_ptr<PulseCapture, PulseCaptureDeleter>;

// Returns once the stream is recording, or fails after at most `start_timeout`.
// `stream_error` is set when the stream or the connection fails afterwards.
// The connection to the audio server stays open for the next recording.
Result<PulseCapturePtr> open_default_input(std::uint32_t target_rate, ChunkSender chunk_sender,
                                           std::shared_ptr<std::atomic<bool>> stream_error,
                                           std::chrono::milliseconds start_timeout);

}  // namespace sotto::audio::platform

#pragma once
// Microphone capture: the default input device as a stream of 16-bit little-endian
// mono chunks at the target rate, plus a 0-100 input level.
//
//   auto handle = sotto::audio::start_capture(16000, chunk_sender);
//   ... chunks arrive on the chunk channel; handle->stream_error turns true when
//   ... the device fails; get_volume_level() follows the input.
//   handle = {};   // stops the stream; the callback's chunk sender goes with it

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/error.hpp"
#include "session/channels.hpp"

namespace sotto::audio {

// The running input stream. Destroying it stops capture, closes the device and
// destroys the callback's chunk sender.
class CaptureStream;

struct CaptureHandle {
    std::unique_ptr<CaptureStream> stream;
    // Set (once, never cleared) when the stream fails while capturing.
    std::shared_ptr<std::atomic<bool>> stream_error;

    CaptureHandle();
    CaptureHandle(std::unique_ptr<CaptureStream> s, std::shared_ptr<std::atomic<bool>> e);
    CaptureHandle(CaptureHandle&&) noexcept;
    CaptureHandle& operator=(CaptureHandle&&) noexcept;
    CaptureHandle(const CaptureHandle&) = delete;
    CaptureHandle& operator=(const CaptureHandle&) = delete;
    ~CaptureHandle();
};

struct CaptureOptions {
    // How long a start may wait for the audio server (connection, device query,
    // stream) before it fails, so that a wedged server cannot hang the caller.
    std::chrono::milliseconds start_timeout{5000};
};

// Opens the default input device and starts delivering one chunk per device
// buffer to `chunk_sender` (non-blocking offers; a full channel drops the chunk).
// Returns once the stream is recording. On failure no stream is left open and
// `chunk_sender` has been dropped. The connection to the audio server is made
// by the first start and kept for the next ones (it is replaced when it failed).
Result<CaptureHandle> start_capture(std::uint32_t target_rate, ChunkSender chunk_sender,
                                    const CaptureOptions& options = {});

// The current input level 0-100 (any thread).
std::uint8_t get_volume_level();

}  // namespace sotto::audio

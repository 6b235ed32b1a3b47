/*
 * Puts a platform-neutral handle around the Linux capture object: start_capture makes the error
 * flag, passes it down with the chunk sender and returns stream and flag together.
 */
#include "audio/capture.hpp"

#include "audio/platform/linux_pulse.hpp"

namespace sotto::audio {

class CaptureStream {
public:
    explicit CaptureStream(platform::PulseCapturePtr p) : impl_(std::move(p)) {}

private:
    platform::PulseCapturePtr impl_;
};

// These are defaulted here, where CaptureStream is complete, because unique_ptr needs the full
// type to delete it.
CaptureHandle::CaptureHandle() = default;
CaptureHandle::CaptureHandle(std::unique_ptr<CaptureStream> s, std::shared_ptr<std::atomic<bool>> e)
    : stream(std::move(s)), stream_error(std::move(e)) {}
CaptureHandle::CaptureHandle(CaptureHandle&&) noexcept = default;
CaptureHandle& CaptureHandle::operator=(CaptureHandle&&) noexcept = default;
CaptureHandle::~CaptureHandle() = default;

Result<CaptureHandle> start_capture(std::uint32_t target_rate, ChunkSender chunk_sender,
                                    const CaptureOptions& options) {
    // Shared by the capture and the handle, so the flag stays readable after the stream is gone.
    auto stream_error = std::make_shared<std::atomic<bool>>(false);
    auto opened =
        platform::open_default_input(target_rate, std::move(chunk_sender), stream_error, options.start_timeout);
    if (!opened) return opened.take_error();
    return CaptureHandle(std::make_unique<CaptureStream>(std::move(*opened)), std::move(stream_error));
}

}  // namespace sotto::audio

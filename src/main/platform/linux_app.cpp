#include "main/platform/linux_app.hpp"

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "config/file_logger.hpp"
#include "main/platform/quit_signal.hpp"

#if SOTTO_HAVE_AUDIO
#include "audio/capture.hpp"
#endif
#if SOTTO_HAVE_SELFHOST
#include "asr_selfhost/protocol.hpp"
#include "asr_selfhost/session.hpp"
#endif
#if SOTTO_HAVE_VOLCANO
#include "asr/session.hpp"
#endif

namespace asio = boost::asio;

namespace sotto::platform {

namespace {

[[maybe_unused]] asio::awaitable<Status> backend_not_available(std::string backend) {
    co_return Error::with_cause("Recognition backend not available", backend);
}

void fill_capture(Desktop& d) {
#if SOTTO_HAVE_AUDIO
    d.start_capture = [](std::uint32_t sample_rate, ChunkSender chunk_sender) -> Result<CaptureStart> {
        Result<audio::CaptureHandle> started = audio::start_capture(sample_rate, std::move(chunk_sender));
        if (!started) return started.take_error();
        auto handle = std::make_shared<audio::CaptureHandle>(std::move(started).value());
        auto stream_error = handle->stream_error;
        return CaptureStart{std::shared_ptr<void>(std::move(handle)), std::move(stream_error)};
    };
    d.get_volume_level = [] { return audio::get_volume_level(); };
#else
    d.start_capture = [](std::uint32_t, ChunkSender) -> Result<CaptureStart> {
        return Error("Audio capture is not available in this build");
    };
    d.get_volume_level = []() -> std::uint8_t { return 0; };
#endif
}

void fill_runners(SessionRunners& r) {
#if SOTTO_HAVE_SELFHOST
    r.resolve_endpoint = [](const std::string& url, const std::string& token) {
        asr_selfhost::Endpoint e = asr_selfhost::resolve_endpoint(url, token);
        return SelfhostEndpoint{std::move(e.url), std::move(e.token)};
    };
    r.selfhost = [](std::string url, std::string language, std::string token, AudioReceiver audio,
                    EventSender events) {
        return asr_selfhost::run_session(std::move(url), std::move(language), std::move(token), std::move(audio),
                                         std::move(events));
    };
#else
    r.resolve_endpoint = [](const std::string& url, const std::string& token) { return SelfhostEndpoint{url, token}; };
    r.selfhost = [](std::string, std::string, std::string, AudioReceiver, EventSender) {
        return backend_not_available("selfhost");
    };
#endif
#if SOTTO_HAVE_VOLCANO
    r.volcano = [](std::string appid, std::string token, std::string resource_id, std::string language,
                   AudioReceiver audio, EventSender events) {
        return asr::run_session(std::move(appid), std::move(token), std::move(resource_id), std::move(language),
                                std::move(audio), std::move(events));
    };
#else
    r.volcano = [](std::string, std::string, std::string, std::string, AudioReceiver, EventSender) {
        return backend_not_available("volcano");
    };
#endif
}

}  // namespace

App make_linux_app() {
    App app;
    fill_placeholders(app);
    app.platform.init_file_logger = [] { init_file_logger(); };
    app.platform.process_events = [] { return !quit_requested(); };
    app.platform.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    app.desktop.now = [] { return std::chrono::steady_clock::now(); };
    fill_capture(app.desktop);
    fill_runners(app.runners);
    return app;
}

}  // namespace sotto::platform

#include "main/platform/linux_app.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asr/session.hpp"
#include "asr_selfhost/protocol.hpp"
#include "asr_selfhost/session.hpp"
#include "audio/capture.hpp"
#include "autostart/platform/linux_autostart.hpp"
#include "bundled_server/bundled_server.hpp"
#include "config/config.hpp"
#include "hotkey/platform/linux_x11.hpp"
#include "mute/mute_guard.hpp"
#include "notification/desktop_notifier.hpp"
#include "output/platform/linux_x11.hpp"
#include "overlay/platform/linux_qt_overlay.hpp"
#include "platform/platform/linux_platform.hpp"
#include "settings/platform/linux_qt_settings.hpp"
#include "sound/system_sounds.hpp"
#include "tray/platform/linux_qt_tray.hpp"

namespace asio = boost::asio;

namespace sotto::platform {

namespace {

// The default microphone through PulseAudio.
class PulseAudioInput final : public AudioInput {
public:
    Result<CaptureStart> start_capture(std::uint32_t sample_rate, ChunkSender chunk_sender) override {
        Result<audio::CaptureHandle> started = audio::start_capture(sample_rate, std::move(chunk_sender));
        if (!started) return started.take_error();
        auto handle = std::make_shared<audio::CaptureHandle>(std::move(started).value());
        auto stream_error = handle->stream_error;
        return CaptureStart{std::shared_ptr<void>(std::move(handle)), std::move(stream_error)};
    }
    std::uint8_t get_volume_level() override { return audio::get_volume_level(); }
};

// The self-hosted and Volcano clients. A dictation to the built-in loopback
// endpoint starts the bundled server when nothing answers there, and its session
// waits for the server to finish loading.
class NetworkBackends final : public RecognitionBackends {
public:
    explicit NetworkBackends(BundledServer& bundled) : bundled_(bundled) {}

    // Main thread: on the first main-loop pass, so the first dictation finds the
    // server loaded.
    void start_bundled_server_if_needed() {
        const Config config = Config::load().value_or(Config{});
        const asr_selfhost::Endpoint e =
            asr_selfhost::resolve_endpoint(config.api.selfhost_url, config.api.selfhost_token);
        if (auto address = bundled_address(config.api.backend, e.url)) bundled_.ensure_started(*address);
    }

    SelfhostEndpoint resolve_endpoint(const std::string& url, const std::string& token) override {
        asr_selfhost::Endpoint e = asr_selfhost::resolve_endpoint(url, token);
        if (auto address = bundled_address("selfhost", e.url)) bundled_.ensure_started(*address);
        return SelfhostEndpoint{std::move(e.url), std::move(e.token)};
    }
    asio::awaitable<Status> selfhost(std::string url, std::string language, std::string token, AudioReceiver audio,
                                     EventSender events) override {
        if (bundled_address("selfhost", url)) {
            // Audio queues in the session's channel meanwhile; nothing is lost.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            const auto deadline = std::chrono::steady_clock::now() + kServerLoadWait;
            while (bundled_.state() == BundledServer::State::Starting && std::chrono::steady_clock::now() < deadline) {
                timer.expires_after(std::chrono::milliseconds(50));
                asio::awaitable<void> wait = timer.async_wait(asio::use_awaitable);
                co_await std::move(wait);
            }
        }
        asio::awaitable<Status> session = asr_selfhost::run_session(
            std::move(url), std::move(language), std::move(token), std::move(audio), std::move(events));
        co_return co_await std::move(session);
    }
    asio::awaitable<Status> volcano(std::string appid, std::string token, std::string resource_id, std::string language,
                                    AudioReceiver audio, EventSender events) override {
        return asr::run_session(std::move(appid), std::move(token), std::move(resource_id), std::move(language),
                                std::move(audio), std::move(events));
    }

private:
    static constexpr auto kServerLoadWait = std::chrono::seconds(60);

    static std::optional<LoopbackAddress> bundled_address(const std::string& backend, const std::string& url) {
        return bundled_server_address(backend, url, std::string(asr_selfhost::default_endpoint_url()));
    }

    BundledServer& bundled_;
};

}  // namespace

struct LinuxServices::Impl {
    Impl() {
        // The hotkey's own X connection is drained in every pass of the main loop,
        // and wakes the idle loop.
        platform.add_event_source({[this] { hotkey.dispatch_pending(); }, [this] { return hotkey.connection_fd(); },
                                   [this] { return hotkey.events_queued(); },
                                   [this] { return hotkey.connection_lost(); }});
        // Started on the first pass, once the log file is open.
        platform.add_event_source([this, checked = false]() mutable {
            if (checked) return;
            checked = true;
            backends.start_bundled_server_if_needed();
        });
    }

    LinuxPlatform platform;  // first: it creates the QApplication the others need
    autostart::XdgAutostart autostart;
    hotkey::X11Hotkey hotkey;
    tray::QtTray tray;
    settings::QtSettingsWindow settings{platform.dialogs(), autostart};
    overlay::QtOverlay overlay;
    output::X11TextOutput output;
    mute::SystemMute mute;
    sound::SystemSounds sounds;
    notification::DesktopNotifier notifier;
    PulseAudioInput audio;
    BundledServer bundled_server{bundled_server_path()};
    NetworkBackends backends{bundled_server};
};

LinuxServices::LinuxServices() : impl_(std::make_unique<Impl>()) {
    // A crash while the output is muted for a recording must not leave it muted.
    mute::install_panic_hook();
}
LinuxServices::~LinuxServices() = default;

App LinuxServices::app() {
    Impl& i = *impl_;
    return App{i.platform,
               i.hotkey,
               i.tray,
               i.settings,
               Desktop{i.platform.dialogs(), i.overlay, i.output, i.mute, i.sounds, i.notifier},
               i.audio,
               i.backends};
}

}  // namespace sotto::platform

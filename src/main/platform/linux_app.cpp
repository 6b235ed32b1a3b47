#include "main/platform/linux_app.hpp"

#include <chrono>
#include <thread>

#include "asr/session.hpp"
#include "asr_selfhost/protocol.hpp"
#include "asr_selfhost/session.hpp"
#include "audio/capture.hpp"
#include "config/file_logger.hpp"
#include "hotkey/platform/linux_x11.hpp"
#include "main/platform/quit_signal.hpp"
#include "main/platform/standins.hpp"
#include "mute/mute_guard.hpp"
#include "notification/desktop_notifier.hpp"
#include "output/platform/linux_x11.hpp"
#include "settings/platform/linux_qt_settings.hpp"
#include "sound/system_sounds.hpp"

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

// The self-hosted and Volcano clients.
class NetworkBackends final : public RecognitionBackends {
public:
    SelfhostEndpoint resolve_endpoint(const std::string& url, const std::string& token) override {
        asr_selfhost::Endpoint e = asr_selfhost::resolve_endpoint(url, token);
        return SelfhostEndpoint{std::move(e.url), std::move(e.token)};
    }
    asio::awaitable<Status> selfhost(std::string url, std::string language, std::string token, AudioReceiver audio,
                                     EventSender events) override {
        return asr_selfhost::run_session(std::move(url), std::move(language), std::move(token), std::move(audio),
                                         std::move(events));
    }
    asio::awaitable<Status> volcano(std::string appid, std::string token, std::string resource_id,
                                    std::string language, AudioReceiver audio, EventSender events) override {
        return asr::run_session(std::move(appid), std::move(token), std::move(resource_id), std::move(language),
                                std::move(audio), std::move(events));
    }
};

// Start-up and the main loop's pump: the quit signals and the hotkey's X
// connection; no lock file yet.
class LinuxPlatform final : public Platform {
public:
    explicit LinuxPlatform(hotkey::X11Hotkey& hotkey) : hotkey_(hotkey) {}
    bool ensure_singleton() override { return true; }
    void cleanup_lock() override {}
    void init_file_logger() override { sotto::init_file_logger(); }
    bool process_events() override {
        hotkey_.dispatch_pending();
        return !quit_requested();
    }
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
    void check_accessibility() override {}

private:
    hotkey::X11Hotkey& hotkey_;
};

}  // namespace

struct LinuxServices::Impl {
    hotkey::X11Hotkey hotkey;
    LinuxPlatform platform{hotkey};
    StandinTray tray;
    StandinDialogs dialogs;
    StandinAutostart autostart;
    settings::QtSettingsWindow settings{dialogs, autostart};
    StandinOverlay overlay;
    output::X11TextOutput output;
    mute::SystemMute mute;
    sound::SystemSounds sounds;
    notification::DesktopNotifier notifier;
    PulseAudioInput audio;
    NetworkBackends backends;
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
               Desktop{i.dialogs, i.overlay, i.output, i.mute, i.sounds, i.notifier},
               i.audio,
               i.backends};
}

}  // namespace sotto::platform

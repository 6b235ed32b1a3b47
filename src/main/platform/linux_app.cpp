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
#include "bundled_server/model_catalogue.hpp"
#include "bundled_server/status_text.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "hotkey/platform/linux_x11.hpp"
#include "hotkey/platform/wayland_portal_shortcuts.hpp"
#include "hub/hub.hpp"
#include "mute/mute_guard.hpp"
#include "notification/desktop_notifier.hpp"
#include "output/platform/linux_x11.hpp"
#if SOTTO_WAYLAND_OUTPUT
#include "output/platform/wayland_output.hpp"
#endif
#if SOTTO_PORTAL_KEYBOARD
#include "output/platform/wayland_portal_keyboard.hpp"
#endif
#include "overlay/platform/linux_qt_overlay.hpp"
#include "main/desktop_choice.hpp"
#include "main/flags.hpp"
#include "platform/platform/linux_platform.hpp"
#include "ptt/platform/linux_ptt_socket.hpp"
#include "settings/model_choice.hpp"
#include "settings/platform/linux_qt_settings.hpp"
#include "sound/system_sounds.hpp"
#include "tray/platform/linux_qt_tray.hpp"
#include "whisper/checkpoint_files.hpp"

namespace asio = boost::asio;

namespace sotto::platform {

namespace {

LogTarget logt("sotto");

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

    // Main thread: on the first main-loop pass, so that the model's download starts
    // with the program and the first dictation finds the server loaded; again after
    // the settings are saved, so that a newly chosen model starts at once.
    void start_bundled_server_if_needed() {
        const Config config = Config::load().value_or(Config{});
        const asr_selfhost::Endpoint e =
            asr_selfhost::resolve_endpoint(config.api.selfhost_url, config.api.selfhost_token);
        if (auto address = bundled_address(config.api.backend, e.url)) {
            bundled_.ensure_started(*address, config.api.local_model);
        }
    }

    SelfhostEndpoint resolve_endpoint(const std::string& url, const std::string& token) override {
        asr_selfhost::Endpoint e = asr_selfhost::resolve_endpoint(url, token);
        if (auto address = bundled_address("selfhost", e.url)) {
            // A model changed in the file since takes effect now.
            bundled_.ensure_started(*address, Config::load().value_or(Config{}).api.local_model);
        }
        return SelfhostEndpoint{std::move(e.url), std::move(e.token)};
    }

    std::optional<DictationBlock> blocked(const std::string& url, const std::string& language) override {
        if (!bundled_address("selfhost", url)) return std::nullopt;
        std::optional<ModelBlock> block = model_block(bundled_.status(), language);
        if (!block) return std::nullopt;
        return DictationBlock{block->notice ? DictationBlock::Kind::Notice : DictationBlock::Kind::Failure,
                              std::move(block->message)};
    }

    asio::awaitable<Status> selfhost(std::string url, std::string language, std::string token, AudioReceiver audio,
                                     EventSender events) override {
        if (auto address = bundled_address("selfhost", url)) {
            // Audio queues in the session's channel meanwhile; nothing is lost.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            const auto deadline = std::chrono::steady_clock::now() + kServerLoadWait;
            while (still_starting(bundled_.status()) && std::chrono::steady_clock::now() < deadline) {
                timer.expires_after(std::chrono::milliseconds(50));
                asio::awaitable<void> wait = timer.async_wait(asio::use_awaitable);
                co_await std::move(wait);
            }
            // Whoever listens there now gets the audio: it must be our own user's.
            const ListenerCheck listener = check_listener(*address);
            if (listener.kind == ListenerCheck::Kind::Foreign) {
                co_return Error(foreign_listener_message(*address, listener.uid));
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
    // The server is on its way to listening, or loading a model it has.
    static bool still_starting(const BundledStatus& status) {
        return status.phase == BundledStatus::Phase::Starting || status.phase == BundledStatus::Phase::Loading;
    }

    BundledServer& bundled_;
};

// The bundled server's model as the desktop shows it: the tray's note while it is
// not ready, and a notification once a download has made it ready. Runs in the
// main loop's event pump, woken by the server's status changes.
class ModelStatusPresenter {
public:
    ModelStatusPresenter(BundledServer& bundled, tray::QtTray& tray, Notifier& notifier)
        : bundled_(bundled), tray_(tray), notifier_(notifier) {}

    void dispatch() {
        bundled_.drain_wake_fd();
        BundledStatus now = bundled_.status();
        if (now.generation == shown_.generation) return;
        tray_.set_note(model_tray_note(now));
        if (model_ready_news(shown_, now)) {
            const Config config = Config::load().value_or(Config{});
            const std::string message = model_ready_message(config.hotkey.modifiers, config.hotkey.key);
            logt->info("Speech model {} is ready", now.model);
            notifier_.show("Sotto", message);
        }
        shown_ = std::move(now);
    }

private:
    BundledServer& bundled_;
    tray::QtTray& tray_;
    Notifier& notifier_;
    BundledStatus shown_;
};

// The settings' model pop-up over the offered models, the model cache and the
// bundled server.
class BundledModelChoice final : public ModelChoice {
public:
    BundledModelChoice(BundledServer& bundled, NetworkBackends& backends) : bundled_(bundled), backends_(backends) {}

    std::vector<ModelChoiceItem> items(const std::string& configured) override {
        std::vector<ModelChoiceItem> out;
        bool listed = false;
        for (const OfferedModel& m : offered_models()) {
            out.push_back({std::string(m.id), std::string(m.title), !m.needs_download || in_cache(m.id)});
            listed = listed || m.id == configured;
        }
        if (!listed && !configured.empty()) {
            std::error_code ec;
            const bool present =
                hub::is_repo_id(configured) ? in_cache(configured) : std::filesystem::is_directory(configured, ec);
            out.push_back({configured, configured, present});
        }
        return out;
    }

    std::string status_text() override { return model_status_line(bundled_.status()); }

    void apply_saved() override { backends_.start_bundled_server_if_needed(); }

private:
    // Whether every required file of the repository's main revision is in the cache.
    static bool in_cache(std::string_view repo_id) {
        std::vector<hub::FileRequest> files;
        for (const auto& f : whisper::checkpoint_files()) files.push_back({f.name, f.required});
        return static_cast<bool>(hub::cached_snapshot(repo_id, files, hub::HubOptions::from_environment()));
    }

    BundledServer& bundled_;
    NetworkBackends& backends_;
};

// The session's facts; in a Wayland session the compositor is asked what it offers.
SessionFacts read_session() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : "");
    };
    SessionFacts facts;
    facts.wayland_display = env("WAYLAND_DISPLAY");
    facts.x_display = env("DISPLAY");
    facts.session_type = env("XDG_SESSION_TYPE");
    facts.current_desktop = env("XDG_CURRENT_DESKTOP");
    if (is_wayland_session(facts)) {
#if SOTTO_WAYLAND_OUTPUT
        const output::WaylandSupport support = output::WaylandTextOutput::probe();
        facts.wayland_paste = support.can_paste();
        facts.wayland_clipboard = support.connected && support.seat && support.data_control;
        facts.wayland_missing = support.missing();
        if (!support.connected) facts.wayland_missing = {"a connection (" + support.connect_error + ")"};
#else
        facts.wayland_missing = {"support in this build"};
#endif
    }
    return facts;
}

// The desktop layer, chosen before Qt starts: in a Wayland session Qt runs through
// XWayland where there is one (the overlay keeps its X11 placement and never takes
// the focus from the target), else as a Wayland client. A platform the user set
// is left alone.
DesktopChoice choose_desktop_layer(const SessionFacts& facts) {
    DesktopChoice choice = choose_desktop(facts);
    if (!choice.qt_platform.empty() && std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", choice.qt_platform.c_str(), 1);
    }
    return choice;
}

// The chord: the X11 observer where there is an X display (its mode taken at the
// same moment as the chord). In a Wayland session it sees keys only while an X11
// window has focus, and without XWayland there is nothing to observe: there the
// compositor's key binding for `sotto --ptt` is the way, and the start goes on.
class ModalHotkey final : public Hotkey {
public:
    explicit ModalHotkey(const DesktopChoice& desktop) : desktop_(desktop) {}

    Status install(const HotkeyConfig& config, void (*callback)(bool pressed)) override {
        CHORD_MODE.store(config.mode);
        if (!desktop_.wayland) return x11.install(config, callback);
        // The desktop's own shortcut where its portal offers one (KDE, GNOME 48+).
        if (!portal) portal.emplace();
        if (Status bound = portal->install(config, callback); bound) {
            portal_active = true;
            logt->info("Chord through the GlobalShortcuts portal: {} (portal shortcuts cannot be modifiers alone)",
                       portal->trigger_description());
        } else {
            logt->info("No GlobalShortcuts portal: {}", bound.error().message());
        }
        if (desktop_.x11_keys) {
            if (Status installed = x11.install(config, callback); !installed) {
                logt->warn("XWayland keys unavailable: {}", installed.error().message());
            } else if (!portal_active) {
                logt->warn(
                    "On Wayland the chord reaches Sotto only while an X11 window has focus: bind `sotto --ptt press` "
                    "and `sotto --ptt release` (or `sotto --ptt toggle`) to a key in the compositor (see the README)");
            }
        } else if (!portal_active) {
            logt->warn(
                "No X display: bind `sotto --ptt press` and `sotto --ptt release` (or `sotto --ptt toggle`) "
                "to a key in the compositor (see the README)");
        }
        return {};
    }
    void uninstall() override {
        x11.uninstall();
        if (portal_active) portal->uninstall();
    }

    hotkey::X11Hotkey x11;
    std::optional<hotkey::PortalShortcutsHotkey> portal;  // Wayland sessions only
    bool portal_active = false;

private:
    const DesktopChoice& desktop_;
};

// A desktop where no program can paste into another's window: the text is not
// lost (it is in the history, and the notification shows it), and the user is told
// why it did not appear.
class NoTextOutput final : public TextOutput {
public:
    NoTextOutput(Notifier& notifier, std::string why) : notifier_(notifier), why_(std::move(why)) {}
    Status paste_text(const std::string& text, bool) override {
        if (text.empty()) return {};
        notifier_.show("Sotto 语音识别",
                       "无法自动粘贴到当前窗口：这个桌面不允许程序向其他窗口粘贴。识别结果已存入历史记录"
                       "（设置 → 历史），托盘菜单的“复制上次识别结果”可把它复制到剪贴板。");
        return Error("this desktop lets no program paste into another's window: " + why_);
    }

private:
    Notifier& notifier_;
    std::string why_;
};

#if SOTTO_PORTAL_KEYBOARD
// Where the desktop's restore token for the remote-control keyboard is kept, so
// that it asks the user only once: the user's state folder.
std::filesystem::path remote_desktop_token_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::filesystem::path(state) / "sotto" / "remote-desktop.token";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "state" / "sotto" / "remote-desktop.token";
    }
    return {};  // not kept: the desktop asks at every start
}
#endif

// `sotto --ptt ...` arrives where the chord's reports do, on the main thread.
void deliver_ptt(ptt::PttCommand command) {
    switch (command) {
        case ptt::PttCommand::Press: hotkey_callback(true); break;
        case ptt::PttCommand::Release: hotkey_callback(false); break;
        case ptt::PttCommand::Toggle: toggle_callback(); break;
    }
}

}  // namespace

struct LinuxServices::Impl {
    Impl() {
        // The hotkey's own X connection is drained in every pass of the main loop,
        // and wakes the idle loop.
        platform.add_event_source(
            {[this] { hotkey.x11.dispatch_pending(); }, [this] { return hotkey.x11.connection_fd(); },
             [this] { return hotkey.x11.events_queued(); }, [this] { return hotkey.x11.connection_lost(); }});
        // Push-to-talk commands: listened for from the first pass on, once this is
        // the one instance and the hotkey is in place; they wake the idle loop.
        platform.add_event_source(
            {[this] { dispatch_ptt(); }, [this] { return ptt.fd(); }, [] { return false; }, [] { return false; }});
        // Started on the first pass, once the log file is open.
        platform.add_event_source([this, checked = false]() mutable {
            if (checked) return;
            checked = true;
            backends.start_bundled_server_if_needed();
        });
        platform.add_event_source({[this] { model_status.dispatch(); }, [this] { return bundled_server.wake_fd(); },
                                   [] { return false; }, [] { return false; }});
        // Previous clipboard content too large or too slow to keep for a paste.
        auto lost = [this](const std::string& title, const std::string& message) { notifier.show(title, message); };
        x11_output.on_clipboard_lost(lost);
#if SOTTO_WAYLAND_OUTPUT
        if (desktop.wayland_paste) {
            wayland_output.emplace();
            wayland_output->on_clipboard_lost(lost);
        }
#if SOTTO_PORTAL_KEYBOARD
        if (desktop.portal_keystroke) {
            portal_keyboard.emplace(output::PortalKeyboard::Options{.token_file = remote_desktop_token_path()});
            if (!desktop.x11_paste) {  // else the X11 output types with it
                wayland_output.emplace(output::ClipboardBounds{},
                                       [this](output::PasteKeystroke keystroke) { return send_by_portal(keystroke); });
                wayland_output->on_clipboard_lost(lost);
            }
            // Asked on the first pass, so that the desktop's question comes at the
            // start, not in the middle of the first paste.
            platform.add_event_source([this, asked = false]() mutable {
                if (asked) return;
                asked = true;
                static_cast<void>(start_portal_keyboard());  // logged there
            });
        }
#endif
#endif
        // Said once, when the log is open.
        platform.add_event_source([this, said = false]() mutable {
            if (said) return;
            said = true;
            // With what the hotkey's installation and the portals found out.
            SessionFacts now = session;
            now.global_shortcuts = hotkey.portal_active;
            logt->info("{}", choose_desktop(now).log_line);
        });
    }

#if SOTTO_PORTAL_KEYBOARD
    Status start_portal_keyboard() {
        Status started = portal_keyboard->start();
        session.remote_desktop_asked = true;
        session.remote_desktop = static_cast<bool>(started);
        session.remote_desktop_error = started ? "" : started.error().message();
        if (started) {
            portal_granted_once = true;
        } else {
            logt->warn("No paste keystroke through the RemoteDesktop portal: {:#}", started.error());
            portal_refusal = started.error();
        }
        return started;
    }

    // The text is on the clipboard by now: when the keystroke cannot be typed it
    // stays there, and the user is told to paste it by hand. A session the desktop
    // ended is asked for again; a refusal at the start stands until the next start
    // (asking at every paste would put the desktop's question in front of the target).
    Status send_by_portal(output::PasteKeystroke keystroke) {
        Status sent;
        if (!portal_keyboard->started()) {
            sent = portal_granted_once ? start_portal_keyboard() : Status(portal_refusal);
        }
        if (sent) sent = portal_keyboard->send(keystroke);
        if (!sent) {
            notifier.show("Sotto 语音识别",
                          "桌面没有允许 Sotto 发送粘贴按键。识别结果已复制到剪贴板：如果它没有出现在窗口里，"
                          "请按 Ctrl+V 粘贴（也已存入历史记录）。");
        }
        return sent;
    }
#endif

    // Under XWayland without a Wayland paste (GNOME) the X11 clipboard serves
    // Wayland windows too, and the portal types the keystroke.
    output::KeystrokeSender x11_keystroke_sender() {
#if SOTTO_PORTAL_KEYBOARD
        if (desktop.portal_keystroke && desktop.x11_paste) {
            return [this](output::PasteKeystroke keystroke) { return send_by_portal(keystroke); };
        }
#endif
        return {};
    }

    TextOutput& text_output() {
#if SOTTO_WAYLAND_OUTPUT
        if (wayland_output) return *wayland_output;
#endif
        if (desktop.x11_paste) return x11_output;
        return no_output;
    }

    void dispatch_ptt() {
        if (!ptt_tried) {
            ptt_tried = true;
            const std::filesystem::path path = ptt::socket_path();
            if (Status listening = ptt.listen(path); listening) {
                logt->info("Push-to-talk commands accepted at {}", path.string());
            } else {
                logt->warn("Push-to-talk commands unavailable: {:#}", listening.error());
            }
        }
        ptt.dispatch();
    }

    SessionFacts session = read_session();
    DesktopChoice desktop = choose_desktop_layer(session);  // before the QApplication
    LinuxPlatform platform;                                 // it creates the QApplication the others need
    autostart::XdgAutostart autostart;
    ModalHotkey hotkey{desktop};
    ptt::PttListener ptt{&deliver_ptt};
    bool ptt_tried = false;
    tray::QtTray tray;
    // The model choice is declared further down; the window only keeps its address.
    settings::QtSettingsWindow settings{platform.dialogs(), autostart, &model_choice};
    overlay::QtOverlay overlay;
    output::X11TextOutput x11_output{output::ClipboardBounds{}, x11_keystroke_sender()};
#if SOTTO_PORTAL_KEYBOARD
    std::optional<output::PortalKeyboard> portal_keyboard;  // declared before the output that types with it
    bool portal_granted_once = false;
    Error portal_refusal{"the RemoteDesktop portal was not asked yet"};
#endif
#if SOTTO_WAYLAND_OUTPUT
    std::optional<output::WaylandTextOutput> wayland_output;
#endif
    mute::SystemMute mute;
    sound::SystemSounds sounds;
    notification::DesktopNotifier notifier;
    NoTextOutput no_output{notifier, "the compositor offers neither data control nor a virtual keyboard"};
    PulseAudioInput audio;
    BundledServer bundled_server{bundled_server_path()};
    NetworkBackends backends{bundled_server};
    ModelStatusPresenter model_status{bundled_server, tray, notifier};
    BundledModelChoice model_choice{bundled_server, backends};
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
               Desktop{i.platform.dialogs(), i.overlay, i.text_output(), i.mute, i.sounds, i.notifier},
               i.audio,
               i.backends};
}

}  // namespace sotto::platform

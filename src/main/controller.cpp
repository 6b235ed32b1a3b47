#include "main/controller.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/log.hpp"
#include "config/config.hpp"
#include "history/history.hpp"
#include "main/flags.hpp"
#include "overlay/volume_bar.hpp"
#include "session/events.hpp"
#include "session/recognition_task.hpp"
#include "replace/replace.hpp"
#include "replace/spacing.hpp"

namespace asio = boost::asio;

namespace sotto {

namespace {

LogTarget logt("sotto");

constexpr char kOverlayPrefix[] = "🎙️ ";
constexpr char kNotificationTitle[] = "Sotto 语音识别";
constexpr char kHistoryNotSavedTitle[] = "Sotto 历史记录未保存";
constexpr char kHistoryNotSavedBody[] = "文字已输入，但未能存入历史记录：";
constexpr char kApiNotConfigured[] = "API 未配置。\n\n请右键点击托盘图标 → 设置，填写 App ID 和 Token。";
constexpr char kDeviceFailure[] = "麦克风设备异常（可能已断开连接）。\n\n请检查麦克风后重试。";
constexpr std::uint16_t kFallbackLimitSeconds = 120;

// The texts the recognition task needs, copied from the configuration at start.
struct RecognitionInputs {
    std::string backend;
    std::string appid;
    std::string token;
    std::string resource_id;
    std::string language;
    std::string selfhost_url;    // effective (resolved) URL
    std::string selfhost_token;  // effective token
};

// Read again at each use, so a saved settings change takes effect without a restart; an unreadable
// file gives the defaults.
Config load_or_defaults() { return Config::load().value_or(Config{}); }

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// ---- recognition task ---------------------------------------------------------------

// The session of the backend the configuration selects.
asio::awaitable<Status> backend_session(RecognitionBackends& backends, RecognitionInputs inputs, AudioReceiver audio,
                                        EventSender events) {
    // Only the exact text "selfhost" picks that backend; every other value goes to volcano. An
    // asio awaitable does not run until it is awaited, so the inputs are taken by value: the
    // locals of start_request() may be gone by then.
    if (inputs.backend == "selfhost") {
        asio::awaitable<Status> session =
            backends.selfhost(std::move(inputs.selfhost_url), std::move(inputs.language),
                              std::move(inputs.selfhost_token), std::move(audio), std::move(events));
        co_return co_await std::move(session);
    }
    asio::awaitable<Status> session =
        backends.volcano(std::move(inputs.appid), std::move(inputs.token), std::move(inputs.resource_id),
                         std::move(inputs.language), std::move(audio), std::move(events));
    co_return co_await std::move(session);
}

}  // namespace

// ---- controller ---------------------------------------------------------------------

Controller::Controller(Desktop desktop, TrayIcon& tray, AudioInput& audio, RecognitionBackends& backends,
                       Runtime& runtime, std::function<TimePoint()> now)
    : desktop_(desktop), tray_(tray), audio_(audio), backends_(backends), runtime_(runtime), now_(std::move(now)) {}

Controller::~Controller() { release_slots(); }

Controller::TimePoint Controller::now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

void Controller::set_tray(TrayState state) { tray_.update_tray_state(state); }

// The order matters within one pass: duration_limit() raises the stop flag just before
// stop_request() reads it, and when a start and a stop are both pending, the capture is opened
// first and then closed.
void Controller::steps_before_sleep() {
    start_request();
    duration_limit();
    stop_request();
    device_failure_check();
    drain_events();
}

// Leaves event_receiver_ alone, because after a normal stop the result is still to come.
void Controller::release_capture() {
    capture_stream_.reset();  // the microphone stops; the callback's chunk sender goes
    chunk_sender_.reset();
    audio_sender_.reset();  // the audio chain now runs dry
    stream_error_.reset();
}

// Consumes start_time_, so a second call would give 0; callers therefore check capture_stream_
// first. Clearing it also ends the duration limit. Partial milliseconds are dropped: 1500.9 ms is
// stored as 1500.
void Controller::take_duration() {
    duration_ms_ = 0;
    if (start_time_) {
        const auto elapsed = now() - *start_time_;
        duration_ms_ = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        start_time_.reset();
    }
}

void Controller::start_request() {
    if (!RECORDING_STARTED.exchange(false)) return;
    if (SESSION_ACTIVE.load()) return;  // a dictation is in progress: the press is dropped

    const Config config = load_or_defaults();
    if (!config.is_api_configured()) {
        logt->warn("Cannot start recording: API not configured");
        set_tray(TrayState::Error);
        desktop_.dialogs.show_error_dialog(kApiNotConfigured);
        return;
    }

    // The endpoint first: resolving it is what starts the bundled server, and it
    // says whether this dictation can be recognised at all.
    SelfhostEndpoint endpoint = backends_.resolve_endpoint(config.api.selfhost_url, config.api.selfhost_token);
    if (config.api.backend == "selfhost") {
        if (std::optional<DictationBlock> block = backends_.blocked(endpoint.url, config.api.language)) {
            show_block(*block, config);
            return;
        }
    }

    logt->info("Recording started");
    SESSION_ACTIVE.store(true);
    partial_shown_ = false;
    start_time_ = now();
    set_tray(TrayState::Recording);

    if (config.feedback.mute_system_audio) {
        std::shared_ptr<void> guard = desktop_.mute.create_guard();
        std::swap(mute_guard_, guard);  // the previous guard goes after the new one exists
    }
    if (config.feedback.play_sound) desktop_.sounds.play_start_sound();
    if (config.feedback.show_overlay) desktop_.overlay.show();

    auto [chunk_tx, chunk_rx] = make_chunk_channel(kChunkChannelCapacity);
    auto [audio_tx, audio_rx] = make_session_audio_channel(runtime_.executor(), kSessionAudioChannelCapacity);
    auto [event_tx, event_rx] = make_event_channel(runtime_.executor(), kEventChannelCapacity);

    Result<CaptureStart> capture = audio_.start_capture(config.audio.sample_rate, chunk_tx);
    if (!capture) {
        const Error& error = capture.error();
        logt->error("Failed to start audio capture: {}", error);
        SESSION_ACTIVE.store(false);
        set_tray(TrayState::Error);
        desktop_.overlay.hide();
        mute_guard_.reset();
        desktop_.dialogs.show_error_dialog(fmt::format("无法启动麦克风录音:\n\n{}", error));
        return;  // every channel end created above goes here
    }

    start_audio_forwarder(std::move(chunk_rx), audio_tx);
    capture_stream_ = std::move(capture->stream);
    stream_error_ = std::move(capture->stream_error);

    RecognitionInputs inputs;
    inputs.backend = config.api.backend;
    inputs.appid = config.api.appid;
    inputs.token = config.api.token;
    inputs.resource_id = config.api.resource_id;
    inputs.language = config.api.language;
    inputs.selfhost_url = std::move(endpoint.url);
    inputs.selfhost_token = std::move(endpoint.token);

    asio::awaitable<Status> session = backend_session(backends_, std::move(inputs), std::move(audio_rx), event_tx);
    runtime_.spawn("asr-session", recognition_task(std::move(session), std::move(event_tx)));

    audio_sender_ = std::move(audio_tx);
    chunk_sender_ = std::move(chunk_tx);
    event_receiver_ = std::move(event_rx);
}

void Controller::show_block(const DictationBlock& block, const Config& config) {
    if (block.kind == DictationBlock::Kind::Notice) {
        logt->info("Dictation not started: {}", block.message);
        if (config.feedback.show_overlay) {
            desktop_.overlay.show();
            desktop_.overlay.update_text(block.message);
            notice_shown_ = true;
        } else {
            desktop_.notifier.show(kNotificationTitle, block.message);
        }
        return;
    }
    logt->warn("Dictation not started: {}", block.message.substr(0, block.message.find('\n')));
    set_tray(TrayState::Error);
    dialog_shown_ = true;
    desktop_.dialogs.show_error_dialog(block.message);
}

void Controller::duration_limit() {
    if (!SESSION_ACTIVE.load() || !start_time_) return;
    // Loaded on each pass while recording, so a changed limit applies to the running dictation. A
    // limit of 0 means none, and an unreadable file means 120 seconds.
    auto loaded = Config::load();
    const std::uint16_t limit = loaded ? loaded->audio.max_recording_seconds : kFallbackLimitSeconds;
    if (limit == 0) return;
    // Whole seconds, rounded down: with a limit of 60, 59.9 s counts as 59 and recording goes on,
    // while 60.0 s stops it.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - *start_time_).count();
    if (elapsed >= static_cast<std::int64_t>(limit)) {
        logt->info("Max recording duration reached ({}s), auto-stopping", limit);
        // Only asks for the stop, so an automatic stop and a requested one both go through
        // stop_request().
        RECORDING_STOPPED.store(true);
    }
}

void Controller::stop_request() {
    if (!RECORDING_STOPPED.exchange(false)) return;
    if (notice_shown_) {  // the chord that brought the notice is released
        desktop_.overlay.hide();
        notice_shown_ = false;
    }
    if (!SESSION_ACTIVE.load()) return;
    // Once capture has stopped (an automatic stop, or the session ended the
    // recording) a release of the chord has nothing left to stop.
    if (!capture_stream_) return;

    logt->info("Recording stopped");
    set_tray(TrayState::Recognizing);
    desktop_.overlay.hide();
    mute_guard_.reset();  // system output comes back before the stop sound
    take_duration();
    const Config config = load_or_defaults();
    if (config.feedback.play_sound) desktop_.sounds.play_stop_sound();
    release_capture();
    // SESSION_ACTIVE stays set and the event receiver stays: the result is awaited.
}

void Controller::device_failure_check() {
    // stream_error_ is held only while capturing, so once the recording has stopped this step does
    // nothing and the result is still awaited.
    if (!SESSION_ACTIVE.load() || !stream_error_) return;
    if (!stream_error_->load()) return;

    logt->warn("Audio device error detected, terminating session");
    SESSION_ACTIVE.store(false);
    set_tray(TrayState::Error);
    desktop_.overlay.hide();
    mute_guard_.reset();
    release_capture();
    event_receiver_.reset();  // late events of this session are discarded
    desktop_.dialogs.show_error_dialog(kDeviceFailure);
}

// The session ended the dictation (final text or Finished) while the chord is
// still held: stop the recording too, so the microphone, the mute and the audio
// stream do not outlive the dictation.
void Controller::end_capture_with_session() {
    // After a normal stop there is no capture left, and returning here keeps the duration that
    // stop_request() measured for the history.
    if (!capture_stream_) return;
    desktop_.overlay.hide();
    mute_guard_.reset();
    take_duration();
    release_capture();
}

void Controller::handle_final(const std::string& text) {
    logt->info("Final ASR result: {}", text);
    end_capture_with_session();
    const Config config = load_or_defaults();
    const std::string output = apply_replacements(text, config.replacements);
    if (output != text) logt->info("Applied replacement rule: {} -> {}", text, output);
    // The space goes into the paste only: the history and the notification keep what was said.
    const std::string pasted_text = config.output.append_space ? with_trailing_space(output) : output;

    if (Status pasted = desktop_.output.paste_text(pasted_text, config.output.restore_clipboard); !pasted) {
        logt->error("Failed to paste text: {}", pasted.error());
    }
    Status saved = append_history(output, duration_ms_);
    if (!saved) logt->error("Failed to save history: {}", saved.error());
    desktop_.notifier.show(kNotificationTitle, output);
    // The text has reached the user, so the loss of its history entry does not
    // merit a dialog that stops every dictation while the disk stays full; a
    // notification after the delivery's own one is seen without getting in the way.
    if (!saved) {
        desktop_.notifier.show(kHistoryNotSavedTitle, fmt::format("{}{:#}", kHistoryNotSavedBody, saved.error()));
    }
    SESSION_ACTIVE.store(false);
    set_tray(TrayState::Idle);
}

void Controller::handle_error(const std::string& message) {
    logt->error("ASR error: {}", message);
    // With SESSION_ACTIVE clear, a Finished that follows leaves the tray on Error instead of
    // setting it to Idle.
    SESSION_ACTIVE.store(false);
    set_tray(TrayState::Error);
    if (capture_stream_) {
        // The user is still recording: stop at once, without waiting for the release.
        // A final text may still follow before Finished; it is saved with this length.
        desktop_.overlay.hide();
        mute_guard_.reset();
        take_duration();
        release_capture();
    }
    desktop_.dialogs.show_error_dialog(fmt::format("语音识别失败:\n\n{}", message));
}

// Takes the events already queued and returns at the first try_recv() that yields none, keeping
// the receiver for the next pass. A visitor result of true means Finished.
void Controller::drain_events() {
    while (event_receiver_) {
        AsrSessionEvent event;
        if (event_receiver_->try_recv(event) != EventReceiver::Status::Received) return;
        const bool finished =
            std::visit(Overloaded{
                           [&](const AsrSessionEvent::Transcript& t) {
                               if (t.text.empty()) return false;  // empty partial or empty final: ignored
                               if (t.is_final) {
                                   handle_final(t.text);
                               } else {
                                   partial_shown_ = true;
                                   desktop_.overlay.update_text(fmt::format("{}{}", kOverlayPrefix, t.text));
                               }
                               return false;
                           },
                           [&](const AsrSessionEvent::Error& e) {
                               handle_error(e.message);
                               return false;
                           },
                           [&](const AsrSessionEvent::Finished&) { return true; },
                       },
                       event.value);
        if (finished) {
            // Still active means that neither a final text nor an error ended the session, for
            // example when the only final was empty; the dictation then ends without pasting.
            if (SESSION_ACTIVE.load()) {
                end_capture_with_session();
                SESSION_ACTIVE.store(false);
                set_tray(TrayState::Idle);
            }
            event_receiver_.reset();
            return;
        }
    }
}

// Draws only while recording and before the first partial text: both write the same overlay text,
// so the bar would otherwise overwrite the words.
void Controller::level_bar() {
    if (!capture_stream_ || partial_shown_) return;
    const std::uint8_t level = audio_.get_volume_level();
    desktop_.overlay.update_text(fmt::format("{}{}", kOverlayPrefix, volume_bar(level)));
}

// run() calls this before the runtime shuts down and the destructor calls it again; resetting an
// empty slot does nothing. Unlike release_capture() it drops the receiver too, since no result is
// awaited at shutdown.
void Controller::release_slots() {
    mute_guard_.reset();
    event_receiver_.reset();
    chunk_sender_.reset();
    audio_sender_.reset();
    stream_error_.reset();
    capture_stream_.reset();
}

}  // namespace sotto

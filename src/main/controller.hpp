#pragma once
// The dictation controller: the steps the main loop runs in every pass, over the
// slots it owns. It turns hotkey presses and recognition events into one complete
// dictation (capture, recognition, replacement, paste, history, notification) and
// owns every error path of it. Main thread only, apart from the recognition task
// it spawns on the runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/audio_input.hpp"
#include "main/desktop.hpp"
#include "session/backends.hpp"
#include "session/channels.hpp"
#include "session/runtime.hpp"
#include "tray/tray.hpp"

namespace sotto {

struct Config;

class Controller {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `now` is the monotonic clock of recording durations (steady_clock when empty).
    Controller(Desktop desktop, TrayIcon& tray, AudioInput& audio, RecognitionBackends& backends, Runtime& runtime,
               std::function<TimePoint()> now = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The pass steps, in the order the main loop runs them.
    void start_request();
    void duration_limit();
    void stop_request();
    void device_failure_check();
    void drain_events();
    // (the loop sleeps here)
    void level_bar();

    // Steps 3 to 7.
    void steps_before_sleep();

    // Shutdown: releases the mute guard, the event receiver, the chunk sender, the
    // session-audio sender, the stream-error flag and last the capture stream.
    void release_slots();

    // State, for the loop and for tests.
    bool capturing() const { return static_cast<bool>(capture_stream_); }
    bool has_event_receiver() const { return event_receiver_.has_value(); }
    std::uint64_t last_duration_ms() const { return duration_ms_; }
    // Whether a dialog stopped the loop since the last call: chord reports made
    // meanwhile arrive together with the next ones and are settled by the loop.
    bool take_dialog_shown() { return std::exchange(dialog_shown_, false); }

private:
    TimePoint now() const;
    void set_tray(TrayState state);
    void release_capture();  // capture stream, chunk sender, session-audio sender, flag
    void take_duration();
    void end_capture_with_session();
    void handle_final(const std::string& text);
    void handle_error(const std::string& message);
    // A dictation that cannot go ahead: the notice while the chord is held, or the
    // error dialog.
    void show_block(const DictationBlock& block, const Config& config);

    Desktop desktop_;
    TrayIcon& tray_;
    AudioInput& audio_;
    RecognitionBackends& backends_;
    Runtime& runtime_;
    std::function<TimePoint()> now_;

    // Slots.
    std::shared_ptr<void> capture_stream_;
    std::shared_ptr<std::atomic<bool>> stream_error_;
    std::optional<ChunkSender> chunk_sender_;
    std::optional<AudioSender> audio_sender_;
    std::optional<EventReceiver> event_receiver_;
    bool partial_shown_ = false;
    bool notice_shown_ = false;  // a block's notice is on the overlay until the release
    bool dialog_shown_ = false;
    std::optional<TimePoint> start_time_;
    std::uint64_t duration_ms_ = 0;
    std::shared_ptr<void> mute_guard_;
};

}  // namespace sotto

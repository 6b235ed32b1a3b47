#pragma once
// What the dictation controller and the start-up code need from the desktop and
// from the recognition backends, as plain operations. The real program fills them
// with the platform modules; tests fill them with recording fakes. Neither the
// controller nor run() knows which.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "config/config.hpp"
#include "main/channels.hpp"

namespace sotto {

// The menu-bar icon's states; each has its own tooltip.
enum class TrayState : std::uint8_t { Idle = 0, Recording = 1, Recognizing = 2, Error = 3 };

// The menu-bar icon owned by the main loop; destroying it removes the icon.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual void update_state(TrayState state) = 0;
};

// A running microphone capture as the controller holds it.
struct CaptureStart {
    // Releasing the last reference stops the microphone and destroys the capture
    // callback's chunk sender.
    std::shared_ptr<void> stream;
    // Turns true when the device fails while capturing.
    std::shared_ptr<std::atomic<bool>> stream_error;
};

// Operations of one dictation. Every one is called on the main thread.
struct Desktop {
    std::function<void(TrayState)> update_tray_state;
    std::function<void()> overlay_show;
    std::function<void()> overlay_hide;
    std::function<void(const std::string& text)> overlay_update_text;
    std::function<void()> play_start_sound;
    std::function<void()> play_stop_sound;
    std::function<void(const std::string& title, const std::string& body)> show_notification;
    std::function<void(const std::string& message)> show_error_dialog;  // modal
    std::function<Status(const std::string& text, bool restore_clipboard)> paste_text;
    // Mutes the system output while the returned guard lives; null when nothing
    // was muted.
    std::function<std::shared_ptr<void>()> create_mute_guard;
    std::function<Result<CaptureStart>(std::uint32_t sample_rate, ChunkSender chunk_sender)> start_capture;
    std::function<std::uint8_t()> get_volume_level;  // 0-100
    // Monotonic clock for recording durations; steady_clock when unset.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The effective self-hosted endpoint for the configured URL and token.
struct SelfhostEndpoint {
    std::string url;
    std::string token;
};

// The recognition backends. The session functions are awaited inside the
// recognition task on the runtime; they report through the event sender.
struct SessionRunners {
    std::function<SelfhostEndpoint(const std::string& selfhost_url, const std::string& selfhost_token)>
        resolve_endpoint;
    std::function<boost::asio::awaitable<Status>(std::string url, std::string language, std::string token,
                                                 AudioReceiver audio, EventSender events)>
        selfhost;
    std::function<boost::asio::awaitable<Status>(std::string appid, std::string token, std::string resource_id,
                                                 std::string language, AudioReceiver audio, EventSender events)>
        volcano;
};

// Start-up, main-loop and shutdown operations of the platform.
struct Platform {
    // False when another instance runs (it has told the user already).
    std::function<bool()> ensure_singleton;
    std::function<void()> init_file_logger;
    // Handles every pending platform event without waiting; false when the
    // platform asked the program to quit.
    std::function<bool()> process_events;
    // The id of the next activated menu item, without waiting.
    std::function<std::optional<std::string>()> try_recv_menu_event;
    std::function<void()> open_settings;  // returns when the window has closed
    std::function<void()> register_overlay_class;
    std::function<void()> destroy_overlay;
    std::function<Result<std::unique_ptr<TrayIcon>>()> create_tray;
    std::function<void()> check_accessibility;
    std::function<Status(const HotkeyConfig& hotkey, void (*callback)(bool pressed))> install_hotkey;
    std::function<void()> uninstall_hotkey;
    std::function<void()> cleanup_lock;
    std::function<bool(const std::string& message)> show_yes_no_dialog;  // true for "是"
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Everything run() and main need.
struct App {
    Platform platform;
    Desktop desktop;  // update_tray_state is filled by run() once the icon exists
    SessionRunners runners;
};

}  // namespace sotto

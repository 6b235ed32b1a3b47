#pragma once
// Recording fakes of every desktop service, one per interface. Each call is
// appended to one shared list of call texts ("tray:Recording", "paste:text|restore",
// ...), so a test sees the order across services. Main thread only, apart from the
// capture stream's own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_input.hpp"
#include "autostart/autostart.hpp"
#include "hotkey/hotkey.hpp"
#include "main/desktop.hpp"
#include "platform/platform.hpp"
#include "session/events.hpp"
#include "settings/settings.hpp"
#include "tray/tray.hpp"

namespace sotto::test {

using Calls = std::vector<std::string>;

// What the fakes record and how they answer.
struct FakeState {
    Calls calls;

    // Platform: process_events counts passes, runs the scripted action of the pass,
    // and reports quit after `quit_after` passes or once `quit_when` holds.
    int passes = 0;
    // How the loop paused after each pass: 's' slept 10 ms, 'w' waited for events.
    std::string pauses;
    std::map<int, std::function<void()>> on_pass;
    std::optional<int> quit_after;
    std::function<bool()> quit_when;
    bool singleton_ok = true;

    std::deque<std::string> menu;       // tray menu events, in order
    std::optional<Error> tray_error;    // create_tray fails with it
    std::optional<Error> hotkey_error;  // install fails with it
    HotkeyConfig installed;             // what install was given
    void (*callback)(bool) = nullptr;
    bool answer_yes = false;                         // the yes/no dialog's answer
    std::vector<std::string> questions;              // yes/no questions asked
    std::optional<std::filesystem::path> save_path;  // the save-file dialog's answer (nothing: cancelled)
    std::optional<Error> paste_error;
    std::optional<Error> capture_error;
    std::optional<Error> autostart_error;

    std::uint8_t level = 30;                          // input level
    std::vector<AudioChunk> chunks_to_emit;           // by each capture stream
    std::shared_ptr<std::atomic<bool>> stream_error;  // of the latest capture
};

class FakePlatform final : public Platform {
public:
    explicit FakePlatform(FakeState& s) : s_(s) {}
    bool ensure_singleton() override;
    void cleanup_lock() override;
    void init_file_logger() override;
    bool process_events() override;
    void sleep(std::chrono::milliseconds duration) override;
    void wait_for_events(std::chrono::milliseconds bound) override;
    void check_accessibility() override;

private:
    FakeState& s_;
};

class FakeHotkey final : public Hotkey {
public:
    explicit FakeHotkey(FakeState& s) : s_(s) {}
    Status install(const HotkeyConfig& hotkey, void (*callback)(bool)) override;
    void uninstall() override;

private:
    FakeState& s_;
};

// Records "tray:<State>"; an icon made by FakeTray also records its creation and removal.
class FakeTrayIcon final : public TrayIcon {
public:
    explicit FakeTrayIcon(FakeState& s, bool record_lifetime = false);
    ~FakeTrayIcon() override;
    void update_tray_state(TrayState state) override;

private:
    FakeState& s_;
    bool record_lifetime_;
};

class FakeTray final : public Tray {
public:
    explicit FakeTray(FakeState& s) : s_(s) {}
    Result<std::unique_ptr<TrayIcon>> create_tray() override;
    std::optional<std::string> try_recv_menu_event() override;

private:
    FakeState& s_;
};

class FakeSettings final : public SettingsWindow {
public:
    explicit FakeSettings(FakeState& s) : s_(s) {}
    void open() override;  // "open_settings@<pass>"

private:
    FakeState& s_;
};

class FakeDialogs final : public Dialogs {
public:
    explicit FakeDialogs(FakeState& s) : s_(s) {}
    void show_info_dialog(const std::string& title, const std::string& message) override;
    void show_error_dialog(const std::string& message) override;
    bool show_yes_no_dialog(const std::string& message) override;
    std::optional<std::filesystem::path> save_file_dialog(const std::string& default_name) override;

private:
    FakeState& s_;
};

class FakeOverlay final : public Overlay {
public:
    explicit FakeOverlay(FakeState& s) : s_(s) {}
    void register_class() override;
    void show() override;
    void hide() override;
    void update_text(const std::string& text) override;  // "overlay:text:<text>"
    void destroy() override;

private:
    FakeState& s_;
};

class FakeOutput final : public TextOutput {
public:
    explicit FakeOutput(FakeState& s) : s_(s) {}
    Status paste_text(const std::string& text, bool restore_clipboard) override;
    Status copy_text(const std::string& text) override;

private:
    FakeState& s_;
};

class FakeMute final : public Mute {
public:
    explicit FakeMute(FakeState& s) : s_(s) {}
    std::shared_ptr<void> create_guard() override;  // "mute:on", then "mute:off" when dropped

private:
    FakeState& s_;
};

class FakeSounds final : public Sounds {
public:
    explicit FakeSounds(FakeState& s) : s_(s) {}
    void play_start_sound() override;
    void play_stop_sound() override;

private:
    FakeState& s_;
};

class FakeNotifier final : public Notifier {
public:
    explicit FakeNotifier(FakeState& s) : s_(s) {}
    void show(const std::string& title, const std::string& message) override;  // "notify:title|message"

private:
    FakeState& s_;
};

class FakeAutostart final : public Autostart {
public:
    explicit FakeAutostart(FakeState& s) : s_(s) {}
    Status set_enabled(bool enabled) override;

private:
    FakeState& s_;
};

// A capture whose stream emits `chunks_to_emit` from its own thread, as the audio
// library's callback thread would, and keeps its chunk sender until it stops.
class FakeAudioInput final : public AudioInput {
public:
    explicit FakeAudioInput(FakeState& s) : s_(s) {}
    Result<CaptureStart> start_capture(std::uint32_t sample_rate, ChunkSender chunk_sender) override;
    std::uint8_t get_volume_level() override { return s_.level; }

private:
    FakeState& s_;
};

// Every fake over one state.
struct FakeDesktop {
    FakeState state;
    FakePlatform platform{state};
    FakeHotkey hotkey{state};
    FakeTray tray{state};
    FakeSettings settings{state};
    FakeDialogs dialogs{state};
    FakeOverlay overlay{state};
    FakeOutput output{state};
    FakeMute mute{state};
    FakeSounds sounds{state};
    FakeNotifier notifier{state};
    FakeAutostart autostart{state};
    FakeAudioInput audio{state};

    Desktop desktop() { return Desktop{dialogs, overlay, output, mute, sounds, notifier}; }
};

// The name of a tray state ("Idle", "Recording", "Recognizing", "Error").
const char* tray_state_name(TrayState state);

// The calls without those beginning with `prefix`.
Calls without(const Calls& calls, const std::string& prefix);

}  // namespace sotto::test

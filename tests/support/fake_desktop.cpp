/*
 * Stands in for the desktop services with fakes that record what they are asked and answer from
 * one shared FakeState. A test scripts answers and errors in the state, runs the code under test
 * against the fakes, then reads the recorded calls back. Guards and streams handed out write to
 * the same list when they are destroyed, so the state must outlive them as well as the fakes.
 */
#include "support/fake_desktop.hpp"

#include <thread>

namespace sotto::test {

namespace {

// Ties a pair of call texts to a lifetime: `on` is recorded at construction, `off` at destruction.
// A copy would record `off` a second time, so it is built in place and shared by pointer.
struct CallGuard {
    CallGuard(Calls& calls, std::string on, std::string off) : calls(calls), off(std::move(off)) {
        calls.push_back(std::move(on));
    }
    ~CallGuard() { calls.push_back(off); }
    Calls& calls;
    std::string off;
};

class FakeStream {
public:
    FakeStream(Calls& calls, ChunkSender sender, std::vector<AudioChunk> chunks)
        : calls_(calls), sender_(std::move(sender)) {
        // Started in the constructor body, once `sender_` is set, because the thread uses it at
        // once. The thread never touches `calls_`, which has no lock.
        thread_ = std::thread([this, chunks = std::move(chunks)] {
            for (const auto& c : chunks) sender_->try_send(c);
        });
    }
    ~FakeStream() {
        // The join comes first: the thread still sends through `sender_` until it ends. The stop
        // is recorded last, when no more chunks can follow and the sender is gone.
        thread_.join();
        sender_.reset();
        calls_.push_back("capture:stop");
    }

private:
    Calls& calls_;
    std::optional<ChunkSender> sender_;
    std::thread thread_;
};

}  // namespace

const char* tray_state_name(TrayState state) {
    // Indexed by the enumerator's value, so the order here must follow TrayState, with values from
    // 0 to 3.
    static const char* names[] = {"Idle", "Recording", "Recognizing", "Error"};
    return names[static_cast<int>(state)];
}

Calls without(const Calls& calls, const std::string& prefix) {
    Calls out;
    for (const auto& c : calls)
        if (c.rfind(prefix, 0) != 0) out.push_back(c);
    return out;
}

bool FakePlatform::ensure_singleton() {
    s_.calls.push_back("ensure_singleton");
    return s_.singleton_ok;
}
void FakePlatform::cleanup_lock() { s_.calls.push_back("cleanup_lock"); }
void FakePlatform::init_file_logger() { s_.calls.push_back("init_file_logger"); }
bool FakePlatform::process_events() {
    // Passes count from 1. The scripted action runs before the quit checks, so it can end the loop
    // in its own pass. With `quit_after` 3, passes 1 to 3 return true and the fourth returns
    // false, after its action has run.
    ++s_.passes;
    if (auto it = s_.on_pass.find(s_.passes); it != s_.on_pass.end()) it->second();
    if (s_.quit_after && s_.passes > *s_.quit_after) return false;
    if (s_.quit_when && s_.quit_when()) return false;
    return true;
}
void FakePlatform::sleep(std::chrono::milliseconds) {
    // Pauses go to their own string, not the call list, and last about 1 ms whatever was asked,
    // which keeps tests quick.
    s_.pauses.push_back('s');
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void FakePlatform::wait_for_events(std::chrono::milliseconds) {
    s_.pauses.push_back('w');
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void FakePlatform::check_accessibility() { s_.calls.push_back("check_accessibility"); }

Status FakeHotkey::install(const HotkeyConfig& hotkey, void (*callback)(bool)) {
    s_.calls.push_back("install_hotkey");
    // Stored even when the install is scripted to fail; a test fires the hotkey by calling the
    // stored callback.
    s_.installed = hotkey;
    s_.callback = callback;
    if (s_.hotkey_error) return *s_.hotkey_error;
    return {};
}
void FakeHotkey::uninstall() { s_.calls.push_back("uninstall_hotkey"); }

FakeTrayIcon::FakeTrayIcon(FakeState& s, bool record_lifetime) : s_(s), record_lifetime_(record_lifetime) {
    if (record_lifetime_) s_.calls.push_back("tray:created");
}
FakeTrayIcon::~FakeTrayIcon() {
    if (record_lifetime_) s_.calls.push_back("tray:removed");
}
void FakeTrayIcon::update_tray_state(TrayState state) {
    s_.calls.push_back(std::string("tray:") + tray_state_name(state));
}

Result<std::unique_ptr<TrayIcon>> FakeTray::create_tray() {
    // A scripted failure leaves no entry in the call list, unlike the other failing fakes here.
    if (s_.tray_error) return *s_.tray_error;
    return std::unique_ptr<TrayIcon>(std::make_unique<FakeTrayIcon>(s_, true));
}
std::optional<std::string> FakeTray::try_recv_menu_event() {
    if (s_.menu.empty()) return std::nullopt;
    // Copied out before the pop, which destroys the element at the front.
    std::string id = s_.menu.front();
    s_.menu.pop_front();
    return id;
}

void FakeSettings::open() { s_.calls.push_back("open_settings@" + std::to_string(s_.passes)); }

void FakeDialogs::show_info_dialog(const std::string& title, const std::string& message) {
    s_.calls.push_back("info:" + title + "|" + message);
}
void FakeDialogs::show_error_dialog(const std::string& message) { s_.calls.push_back("dialog:" + message); }
bool FakeDialogs::show_yes_no_dialog(const std::string& message) {
    s_.calls.push_back("yes_no");
    s_.questions.push_back(message);
    return s_.answer_yes;
}
std::optional<std::filesystem::path> FakeDialogs::save_file_dialog(const std::string& default_name) {
    s_.calls.push_back("save_file:" + default_name);
    return s_.save_path;
}

void FakeOverlay::register_class() { s_.calls.push_back("register_overlay_class"); }
void FakeOverlay::show() { s_.calls.push_back("overlay:show"); }
void FakeOverlay::hide() { s_.calls.push_back("overlay:hide"); }
void FakeOverlay::update_text(const std::string& text) { s_.calls.push_back("overlay:text:" + text); }
void FakeOverlay::destroy() { s_.calls.push_back("destroy_overlay"); }

Status FakeOutput::copy_text(const std::string& text) {
    s_.calls.push_back("copy:" + text);
    if (s_.paste_error) return *s_.paste_error;
    return {};
}

Status FakeOutput::paste_text(const std::string& text, bool restore_clipboard) {
    s_.calls.push_back("paste:" + text + "|" + (restore_clipboard ? "restore" : "keep"));
    if (s_.paste_error) return *s_.paste_error;
    return {};
}

// The shared_ptr<void> still remembers how to destroy a CallGuard, so "mute:off" is recorded when
// the last owner lets go.
std::shared_ptr<void> FakeMute::create_guard() { return std::make_shared<CallGuard>(s_.calls, "mute:on", "mute:off"); }

void FakeSounds::play_start_sound() { s_.calls.push_back("sound:start"); }
void FakeSounds::play_stop_sound() { s_.calls.push_back("sound:stop"); }

void FakeNotifier::show(const std::string& title, const std::string& message) {
    s_.calls.push_back("notify:" + title + "|" + message);
}

Status FakeAutostart::set_enabled(bool enabled) {
    s_.calls.push_back(std::string("autostart:") + (enabled ? "on" : "off"));
    if (s_.autostart_error) return *s_.autostart_error;
    return {};
}

Result<CaptureStart> FakeAudioInput::start_capture(std::uint32_t sample_rate, ChunkSender chunk_sender) {
    s_.calls.push_back("capture:start:" + std::to_string(sample_rate));
    // A failed start leaves `stream_error` pointing at the previous capture's flag and never
    // records "capture:stop".
    if (s_.capture_error) return *s_.capture_error;
    s_.stream_error = std::make_shared<std::atomic<bool>>(false);
    // The chunks are copied, so a later capture emits the same ones again.
    auto stream = std::make_shared<FakeStream>(s_.calls, std::move(chunk_sender), s_.chunks_to_emit);
    return CaptureStart{std::shared_ptr<void>(std::move(stream)), s_.stream_error};
}

}  // namespace sotto::test

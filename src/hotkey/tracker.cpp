/*
 * Tracks whether the chord's two keys are held and reports on the change that completes or breaks
 * the pair. configure() stores the codes and masks that event_callback() compares each event with.
 * RECORDING pairs the reports: a press needs it clear and a release needs it set, so neither is
 * reported twice in a row.
 */
#include "hotkey/tracker.hpp"

#include "common/log.hpp"
#include "hotkey/keys.hpp"

namespace sotto::hotkey {

std::atomic<std::uint16_t> TRIGGER_KC{kKeyLeftCommand};
std::atomic<std::uint16_t> MODIFIER_KC{kKeyLeftControl};
std::atomic<std::uint64_t> TRIGGER_FLAG{0};
std::atomic<std::uint64_t> MODIFIER_FLAG{0};
std::atomic<bool> TRIGGER_PRESSED{false};
std::atomic<bool> MODIFIER_PRESSED{false};
std::atomic<bool> RECORDING{false};
std::atomic<Callback> HOTKEY_CALLBACK{nullptr};

namespace {

LogTarget& logt() {
    static LogTarget target("sotto::hotkey::platform");
    return target;
}

// The flag changes even when no callback is stored, so after uninstall() presses and releases
// still pair up.
void report_press() {
    RECORDING = true;
    if (Callback cb = HOTKEY_CALLBACK.load()) cb(true);
}

void report_release() {
    RECORDING = false;
    if (Callback cb = HOTKEY_CALLBACK.load()) cb(false);
}

}  // namespace

// Only the first listed modifier counts; with none listed, Control is used. The callback is stored
// last, once the codes and masks are in place.
void configure(const HotkeyConfig& hotkey, Callback callback) {
    const ModifierCode modifier = hotkey.modifiers.empty()
                                      ? ModifierCode{kKeyLeftControl, kKeyRightControl, kFlagControl}
                                      : modifier_to_keycode(hotkey.modifiers.front());
    const MainKeyCode trigger = key_to_keycode(hotkey.key);
    MODIFIER_KC = modifier.left;
    TRIGGER_KC = trigger.code;
    MODIFIER_FLAG = modifier.flag;
    TRIGGER_FLAG = trigger.flag;
    logt()->info("Hotkey configured: modifier_kc=0x{:02X} trigger_kc=0x{:02X}", modifier.left, trigger.code);
    HOTKEY_CALLBACK = callback;
}

void uninstall() { HOTKEY_CALLBACK = nullptr; }

bool is_modifier_keycode(std::uint16_t code) {
    const std::uint16_t m = MODIFIER_KC.load();
    if (code == m) return true;
    return (m == kKeyLeftShift && code == kKeyRightShift) || (m == kKeyLeftOption && code == kKeyRightOption) ||
           (m == kKeyLeftControl && code == kKeyRightControl);
}

void event_callback(EventType type, std::uint16_t code, std::uint64_t flags) noexcept {
    const std::uint64_t trigger_flag = TRIGGER_FLAG.load();
    if (type == EventType::FlagsChanged) {
        // The mask decides, not the key that changed: if one Control key is let go while the other
        // keeps the Control bit set, modifier_down stays true and no release is reported.
        const bool modifier_down = (flags & MODIFIER_FLAG.load()) != 0;
        // Without a trigger flag the stored state is kept, so this branch cannot change the
        // trigger; key-down and key-up below do.
        const bool trigger_down = trigger_flag != 0 ? (flags & trigger_flag) != 0 : TRIGGER_PRESSED.load();
        if (is_modifier_keycode(code)) {
            const bool was = MODIFIER_PRESSED.exchange(modifier_down);
            if (modifier_down && !was && TRIGGER_PRESSED.load() && !RECORDING.load()) {
                report_press();
            } else if (!modifier_down && was && RECORDING.load()) {
                report_release();
            }
        }
        if (code == TRIGGER_KC.load()) {
            const bool was = TRIGGER_PRESSED.exchange(trigger_down);
            if (trigger_down && !was && MODIFIER_PRESSED.load() && !RECORDING.load()) {
                report_press();
            } else if (!trigger_down && was && RECORDING.load()) {
                report_release();
            }
        }
    }
    if (trigger_flag == 0 && code == TRIGGER_KC.load()) {
        if (type == EventType::KeyDown) {
            // Auto-repeat sends further key-downs while the key is held; exchange() then returns
            // true and they report nothing.
            const bool was = TRIGGER_PRESSED.exchange(true);
            if (!was && MODIFIER_PRESSED.load() && !RECORDING.load()) report_press();
        } else if (type == EventType::KeyUp) {
            TRIGGER_PRESSED = false;
            if (RECORDING.load()) report_release();
        }
    }
}

void reset_state() {
    TRIGGER_KC = kKeyLeftCommand;
    MODIFIER_KC = kKeyLeftControl;
    TRIGGER_FLAG = 0;
    MODIFIER_FLAG = 0;
    TRIGGER_PRESSED = false;
    MODIFIER_PRESSED = false;
    RECORDING = false;
    HOTKEY_CALLBACK = nullptr;
}

}  // namespace sotto::hotkey

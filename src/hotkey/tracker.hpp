#pragma once
// The chord tracker: the process-wide hotkey state and the callback that every
// observed key event runs through. It reports exactly one press when the
// configured modifier and main key become held together (in either order) and
// one release when either is let go. Platform-neutral: a platform layer turns its
// own key events into key-down, key-up and flags-changed events with the key
// codes and flag masks of hotkey/keys.hpp and calls event_callback on the main
// thread.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

namespace sotto::hotkey {

using Callback = void (*)(bool pressed);

// Process-wide state (sequentially consistent).
extern std::atomic<std::uint16_t> TRIGGER_KC;    // main key
extern std::atomic<std::uint16_t> MODIFIER_KC;   // left variant of the modifier
extern std::atomic<std::uint64_t> TRIGGER_FLAG;  // non-zero only when the main key is a Command key
extern std::atomic<std::uint64_t> MODIFIER_FLAG;
extern std::atomic<bool> TRIGGER_PRESSED;
extern std::atomic<bool> MODIFIER_PRESSED;
extern std::atomic<bool> RECORDING;            // a press was reported, its release not yet
extern std::atomic<Callback> HOTKEY_CALLBACK;  // null: nothing is reported

// The error of an installation that cannot observe the keyboard.
inline constexpr std::string_view kInstallError =
    "无法创建全局键盘监听。\n\n请在 系统设置 → 隐私与安全性 → 辅助功能 中授权 Sotto。";

enum class EventType : std::uint8_t { KeyDown = 10, KeyUp = 11, FlagsChanged = 12 };

// The platform-neutral part of installing: stores the chord's codes and masks,
// logs them and stores `callback`. The platform layer then starts observing.
void configure(const HotkeyConfig& hotkey, Callback callback);

// Empties HOTKEY_CALLBACK; events keep being tracked but nothing is reported.
void uninstall();

// Whether `code` is the configured modifier, left or right variant.
bool is_modifier_keycode(std::uint16_t code);

// One observed key event: `code` the key's virtual key code, `flags` the modifier
// flags in force after the event. Never blocks, never allocates.
void event_callback(EventType type, std::uint16_t code, std::uint64_t flags) noexcept;

// Puts every state variable back to its initial value (tests).
void reset_state();

}  // namespace sotto::hotkey

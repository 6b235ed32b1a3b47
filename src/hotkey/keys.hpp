#pragma once
// The hotkey's key tables: main keys and modifiers by their configuration names,
// in the vocabulary of virtual key codes and event-flag masks that the chord
// tracker works in (the codes and masks are macOS's; the X11 layer translates
// its own keys into them). Platform-neutral, no state.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sotto::hotkey {

// Virtual key codes.
inline constexpr std::uint16_t kKeyLeftCommand = 0x37;
inline constexpr std::uint16_t kKeyRightCommand = 0x36;
inline constexpr std::uint16_t kKeyLeftShift = 0x38;
inline constexpr std::uint16_t kKeyRightShift = 0x3C;
inline constexpr std::uint16_t kKeyLeftOption = 0x3A;
inline constexpr std::uint16_t kKeyRightOption = 0x3D;
inline constexpr std::uint16_t kKeyLeftControl = 0x3B;
inline constexpr std::uint16_t kKeyRightControl = 0x3E;
inline constexpr std::uint16_t kKeySpace = 0x31;
// F1..F12 in order.
inline constexpr std::array<std::uint16_t, 12> kFunctionKeys = {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61,
                                                                0x62, 0x64, 0x65, 0x6D, 0x67, 0x6F};
// A key outside the tables: never equal to a configured code.
inline constexpr std::uint16_t kKeyOther = 0xFFFF;

// Event-flag masks.
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

struct MainKeyCode {
    std::uint16_t code;
    std::uint64_t flag;  // non-zero only for the Command keys
    friend bool operator==(const MainKeyCode&, const MainKeyCode&) = default;
};

struct ModifierCode {
    std::uint16_t left;
    std::uint16_t right;
    std::uint64_t flag;
    friend bool operator==(const ModifierCode&, const ModifierCode&) = default;
};

// A main key's configuration name (compared exactly) to its code and flag mask;
// unknown names fall back to Left Command.
MainKeyCode key_to_keycode(std::string_view name);

// A modifier's configuration name (compared in lower case) to its codes and mask;
// unknown names fall back to Control.
ModifierCode modifier_to_keycode(std::string_view name);

// A main key's configuration name to the name shown in the settings window;
// unknown names show as "Left Win".
std::string normalize_key_display(std::string_view name);

// The main keys the settings window offers, in this order.
inline constexpr std::array<std::string_view, 15> kMainKeyDisplayNames = {
    "Left Cmd", "Right Cmd", "Space", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};

}  // namespace sotto::hotkey

/*
 * Translates configured key names into the codes and flag masks used for chord matching, and into
 * display names. The lookups are stateless and cannot fail: each ends in a fallback, so a mistyped
 * setting still gives a usable key. Code lookup and display lookup are separate chains of
 * comparisons, so a new name must be added to both.
 */
#include "hotkey/keys.hpp"

#include <algorithm>
#include <cctype>

namespace sotto::hotkey {

namespace {

constexpr MainKeyCode kLeftCommand{kKeyLeftCommand, kFlagCommand};
constexpr MainKeyCode kRightCommand{kKeyRightCommand, kFlagCommand};

// The function key number (1..12) of "F1".."F12", or 0.
int function_key_number(std::string_view name) {
    static constexpr std::array<std::string_view, 12> names = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                               "F7", "F8", "F9", "F10", "F11", "F12"};
    const auto it = std::find(names.begin(), names.end(), name);
    // The result is one more than the index, leaving 0 for "not found": "F10" sits at index 9 and
    // gives 10, while "f1" and "F13" give 0.
    return it == names.end() ? 0 : static_cast<int>(it - names.begin()) + 1;
}

}  // namespace

MainKeyCode key_to_keycode(std::string_view name) {
    if (name == "LCmd" || name == "Left Cmd" || name == "LWin") return kLeftCommand;
    if (name == "RCmd" || name == "Right Cmd" || name == "RWin") return kRightCommand;
    if (name == "Space") return MainKeyCode{kKeySpace, 0};
    if (const int f = function_key_number(name); f != 0) return MainKeyCode{kFunctionKeys[f - 1], 0};
    // Everything else, "Left Win" and "Right Win" included, listens on Left Command.
    return kLeftCommand;
}

ModifierCode modifier_to_keycode(std::string_view name) {
    // Works on a lowered copy, so "Shift" and "SHIFT" match alike.
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "alt" || lower == "option") return ModifierCode{kKeyLeftOption, kKeyRightOption, kFlagOption};
    if (lower == "shift") return ModifierCode{kKeyLeftShift, kKeyRightShift, kFlagShift};
    return ModifierCode{kKeyLeftControl, kKeyRightControl, kFlagControl};
}

std::string normalize_key_display(std::string_view name) {
    if (name == "LCmd" || name == "Left Cmd") return "Left Cmd";
    if (name == "RCmd" || name == "Right Cmd") return "Right Cmd";
    if (name == "RWin" || name == "Right Win") return "Right Win";
    if (name == "Space") return "Space";
    if (function_key_number(name) != 0) return std::string(name);
    // Catches "LWin" and "Left Win" as well as unknown names.
    return "Left Win";
}

}  // namespace sotto::hotkey

/*
 * Translates the configured chord into a trigger the portal accepts, and filters the portal's
 * signals down to real changes of the held state. PortalChord answers only for the session given
 * to start() and for the program's one shortcut id, and once lost() has run it stays silent until
 * the next start().
 */
#include "hotkey/portal_chord.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "hotkey/keys.hpp"

namespace sotto::hotkey {

namespace {

struct ModifierName {
    std::string_view trigger;
    std::string_view shown;
};

ModifierName modifier_name(const HotkeyConfig& hotkey) {
    // Only the first configured modifier counts; further ones are not part of the trigger.
    const std::string_view first = hotkey.modifiers.empty() ? std::string_view("ctrl") : hotkey.modifiers.front();
    // The key tables already know which names mean what (and the fallback).
    switch (modifier_to_keycode(first).flag) {
        case kFlagOption: return {"ALT", "Alt"};
        case kFlagShift: return {"SHIFT", "Shift"};
        default: return {"CTRL", "Ctrl"};
    }
}

}  // namespace

PortalTrigger portal_trigger(const HotkeyConfig& hotkey) {
    const ModifierName modifier = modifier_name(hotkey);
    const MainKeyCode main = key_to_keycode(hotkey.key);
    if (main.flag != 0) {
        return {fmt::format("{}+LOGO+space", modifier.trigger), fmt::format("{}+Super+Space", modifier.shown), true};
    }
    if (main.code == kKeySpace) {
        return {fmt::format("{}+space", modifier.trigger), fmt::format("{}+Space", modifier.shown), false};
    }
    // The position in the table gives the key's number: code 0x60 stands at index 4, so the
    // trigger ends in F5.
    const auto* f = std::find(kFunctionKeys.begin(), kFunctionKeys.end(), main.code);
    const auto number = (f - kFunctionKeys.begin()) + 1;
    return {fmt::format("{}+F{}", modifier.trigger, number), fmt::format("{}+F{}", modifier.shown, number), false};
}

bool PortalChord::ours(std::string_view session, std::string_view shortcut) const {
    // The check for an empty session_ keeps a signal with an empty path from matching while no
    // session is open.
    return !session_.empty() && session == session_ && shortcut == kPortalShortcutId;
}

std::optional<bool> PortalChord::activated(std::string_view session, std::string_view shortcut) {
    if (!ours(session, shortcut) || held_) return std::nullopt;
    held_ = true;
    return true;
}

std::optional<bool> PortalChord::deactivated(std::string_view session, std::string_view shortcut) {
    if (!ours(session, shortcut) || !held_) return std::nullopt;
    held_ = false;
    return false;
}

std::optional<bool> PortalChord::lost() {
    // Cleared even when nothing was held, so later signals for the old session no longer match.
    session_.clear();
    if (!held_) return std::nullopt;
    held_ = false;
    return false;
}

}  // namespace sotto::hotkey

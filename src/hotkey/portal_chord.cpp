#include "hotkey/portal_chord.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "hotkey/keys.hpp"

namespace sotto::hotkey {

namespace {

struct ModifierName {
    std::string_view trigger;
    std::string_view shown;
};

ModifierName modifier_name(const HotkeyConfig& hotkey) {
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
    const auto* f = std::find(kFunctionKeys.begin(), kFunctionKeys.end(), main.code);
    const auto number = (f - kFunctionKeys.begin()) + 1;
    return {fmt::format("{}+F{}", modifier.trigger, number), fmt::format("{}+F{}", modifier.shown, number), false};
}

PortalResponse portal_response(std::uint32_t code) {
    switch (code) {
        case 0: return PortalResponse::Success;
        case 1: return PortalResponse::Cancelled;
        default: return PortalResponse::Failed;
    }
}

bool valid_portal_token(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    });
}

namespace {

// ":1.42" -> "1_42", as the portal spells a sender inside its object paths.
std::string sender_element(std::string_view sender) {
    if (!sender.empty() && sender.front() == ':') sender.remove_prefix(1);
    std::string out(sender);
    std::replace(out.begin(), out.end(), '.', '_');
    return out;
}

}  // namespace

std::string portal_request_path(std::string_view sender, std::string_view token) {
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender_element(sender), token);
}

std::string portal_session_path(std::string_view sender, std::string_view token) {
    return fmt::format("/org/freedesktop/portal/desktop/session/{}/{}", sender_element(sender), token);
}

bool PortalChord::ours(std::string_view session, std::string_view shortcut) const {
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
    session_.clear();
    if (!held_) return std::nullopt;
    held_ = false;
    return false;
}

}  // namespace sotto::hotkey

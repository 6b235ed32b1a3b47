/*
 * Translates between the stored configuration and the values the settings controls hold, and
 * carries out a save. form_from_config turns stored values into list positions and titles when a
 * window opens; save_form goes the other way, loading the file again and letting apply_form
 * overwrite the fields that have controls before it writes. A stored value or index that matches
 * nothing falls back to a listed item or a default instead of failing. The item tables in the
 * header tie the two directions together, so their order matters as well as their contents.
 */
#include "settings/form.hpp"

#include <algorithm>
#include <cstddef>

#include "common/log.hpp"
#include "hotkey/keys.hpp"

namespace sotto::settings {

namespace {

LogTarget& logt() {
    static LogTarget target("sotto::settings::platform");
    return target;
}

// The sizes are compared first because the three-iterator std::equal reads as many characters from
// `b` as `a` has.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Returns the first match, or 0 when there is none, so the result is a valid index into a
// non-empty list. Callers cannot tell the two apart: language "fr-FR" gives 0, just as "zh-CN"
// does.
template <typename Items, typename Match>
int find_index(const Items& items, Match match) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (match(items[i])) return static_cast<int>(i);
    return 0;
}

// The way back from a position to the stored value. An index of -1, which a combo box reports
// without a selection, gives `fallback`, as does one past the end. The result is a view, so the
// items and the fallback must outlive it.
template <typename Items>
std::string_view value_at(const Items& items, int index, std::string_view fallback) {
    if (index < 0 || static_cast<std::size_t>(index) >= items.size()) return fallback;
    return items[static_cast<std::size_t>(index)].value;
}

}  // namespace

int backend_index(std::string_view backend) {
    return find_index(kBackendItems, [&](const PopupItem& item) { return item.value == backend; });
}

int language_index(std::string_view language) {
    return find_index(kLanguageItems, [&](const PopupItem& item) { return item.value == language; });
}

// Later modifiers play no part: {"shift", "ctrl"} gives 2, the position of "Shift".
int modifier_index(const std::vector<std::string>& modifiers) {
    const std::string_view first = modifiers.empty() ? std::string_view("ctrl") : std::string_view(modifiers.front());
    return find_index(kModifierTitles, [&](std::string_view title) { return equal_ignoring_ascii_case(title, first); });
}

int key_index(std::string_view key) {
    const std::string display = hotkey::normalize_key_display(key);
    return find_index(kKeyTitles, [&](std::string_view title) { return title == display; });
}

int hotkey_mode_index(HotkeyMode mode) {
    return find_index(kHotkeyModeItems, [&](const PopupItem& item) { return item.value == hotkey_mode_name(mode); });
}

// Position 0 stands for "selfhost" here and in model_choice_enabled, so reordering kBackendItems
// changes what both return.
bool credential_fields_enabled(int backend_index) { return backend_index != 0; }

bool model_choice_enabled(int backend_index, std::string_view selfhost_url) {
    return backend_index == 0 && selfhost_url.empty();
}

std::string model_item_title(const ModelChoiceItem& item) { return item.downloaded ? "✓ " + item.title : item.title; }

SettingsForm form_from_config(const Config& config) {
    SettingsForm form;
    form.appid = config.api.appid;
    form.token = config.api.token;
    form.show_overlay = config.feedback.show_overlay;
    form.play_sound = config.feedback.play_sound;
    form.auto_start = config.general.auto_start;
    form.mute_system_audio = config.feedback.mute_system_audio;
    form.append_space = config.output.append_space;
    form.language_index = language_index(config.api.language);
    form.backend_index = backend_index(config.api.backend);
    // The chord is kept as titles, not positions: a stored "ctrl" becomes "Ctrl", and apply_form
    // writes that spelling back. The lookup returns 0 at worst, so the subscript stays in range.
    form.modifier = kModifierTitles[static_cast<std::size_t>(modifier_index(config.hotkey.modifiers))];
    form.key = kKeyTitles[static_cast<std::size_t>(key_index(config.hotkey.key))];
    form.hotkey_mode_index = hotkey_mode_index(config.hotkey.mode);
    form.local_model = config.api.local_model;
    return form;
}

void apply_form(const SettingsForm& form, Config& config) {
    config.api.appid = form.appid;
    config.api.token = form.token;
    config.feedback.show_overlay = form.show_overlay;
    config.feedback.play_sound = form.play_sound;
    config.general.auto_start = form.auto_start;
    config.feedback.mute_system_audio = form.mute_system_audio;
    config.output.append_space = form.append_space;
    config.api.language = value_at(kLanguageItems, form.language_index, "zh-CN");
    config.api.backend = value_at(kBackendItems, form.backend_index, "selfhost");
    // The whole list is replaced by the one selected modifier.
    config.hotkey.modifiers = {form.modifier};
    config.hotkey.key = form.key;
    config.hotkey.mode =
        parse_hotkey_mode(value_at(kHotkeyModeItems, form.hotkey_mode_index, "hold")).value_or(HotkeyMode::Hold);
    // An absent value means there was no control to read; an empty string counts as a value and is
    // written.
    if (form.local_model) config.api.local_model = *form.local_model;
}

bool save_form(const SettingsForm& form, Autostart& autostart, Dialogs& dialogs) {
    Result<Config> loaded = Config::load();
    if (!loaded) {
        logt()->error("Failed to save config: {:#}", loaded.error());
        dialogs.show_error_dialog(fmt::format("保存设置失败：\n{:#}", loaded.error()));
        return false;
    }
    Config config = std::move(loaded).value();
    apply_form(form, config);
    const Status saved = config.save();
    if (!saved) logt()->error("Failed to save config: {}", saved.error());
    const Status applied = autostart.set_enabled(config.general.auto_start);
    if (!applied) logt()->error("Failed to set auto-start: {}", applied.error());

    // The write alone decides the result. When only the auto-start step failed, the user gets a
    // dialog but the function still returns true.
    if (!saved) {
        dialogs.show_error_dialog(fmt::format("保存设置失败：\n{:#}", saved.error()));
        return false;
    }
    logt()->info("Settings saved");
    if (!applied) dialogs.show_error_dialog(fmt::format("登录时启动设置失败：\n{:#}", applied.error()));
    return true;
}

}  // namespace sotto::settings

#pragma once
// The settings tab without its toolkit: the pop-up item lists, how the stored
// configuration maps onto the controls and back, and the save procedure.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/autostart.hpp"
#include "config/config.hpp"
#include "hotkey/keys.hpp"
#include "platform/dialogs.hpp"
#include "settings/model_choice.hpp"

namespace sotto::settings {

// One pop-up item: the value the configuration holds and the title shown.
struct PopupItem {
    std::string_view value;
    std::string_view title;
};

inline constexpr std::array<PopupItem, 2> kBackendItems{{
    {"selfhost", "自建服务器 (推荐)"},
    {"volcano", "火山引擎 (Volcano)"},
}};

inline constexpr std::array<PopupItem, 6> kLanguageItems{{
    {"zh-CN", "中文"},
    {"en-US", "English"},
    {"ja-JP", "日本語"},
    {"yue", "粤语"},
    {"zh-TW", "繁體中文"},
    {"ko-KR", "한국어"},
}};

// How the chord is used; the value is the mode's name in the file.
inline constexpr std::array<PopupItem, 2> kHotkeyModeItems{{
    {"hold", "按住说话"},
    {"toggle", "按一下开始，再按一下结束"},
}};

// For the modifier and key pop-ups the title is also the value written.
inline constexpr std::array<std::string_view, 3> kModifierTitles{"Ctrl", "Alt", "Shift"};

inline constexpr const auto& kKeyTitles = hotkey::kMainKeyDisplayNames;

// The item a stored value selects; the first item when none matches.
int backend_index(std::string_view backend);    // exact match
int language_index(std::string_view language);  // exact match
// The first configured modifier ("ctrl" when the list is empty), ignoring ASCII case.
int modifier_index(const std::vector<std::string>& modifiers);
// The key's display name (normalize_key_display), exact match.
int key_index(std::string_view key);
int hotkey_mode_index(HotkeyMode mode);

// The App ID and Access Token fields are editable only for a backend that needs
// credentials (every backend but the first, "selfhost").
bool credential_fields_enabled(int backend_index);

// The speech model matters only while the bundled server does the recognition:
// the self-hosted backend (the first) with no server address of the user's own.
bool model_choice_enabled(int backend_index, std::string_view selfhost_url);

// A model pop-up item's title: the model's own, after a check mark when it is
// downloaded already (or needs no download).
std::string model_item_title(const ModelChoiceItem& item);

// What the settings tab's controls hold.
struct SettingsForm {
    std::string appid;
    std::string token;
    bool show_overlay = true;
    bool play_sound = true;
    bool auto_start = false;
    bool mute_system_audio = false;
    bool append_space = false;
    int language_index = 0;
    int backend_index = 0;
    std::string modifier;  // the modifier pop-up's selected title
    std::string key;       // the key pop-up's selected title
    int hotkey_mode_index = 0;
    // The model pop-up's value; none when the window has no model pop-up, and
    // then the file's value stays.
    std::optional<std::string> local_model;

    friend bool operator==(const SettingsForm&, const SettingsForm&) = default;
};

// The controls' initial values for a loaded configuration.
SettingsForm form_from_config(const Config& config);

// Writes the form's fields over `config`; every field without a control keeps its value.
void apply_form(const SettingsForm& form, Config& config);

// Saves the form: loads the file afresh, applies the form over it, writes it, then
// applies launch at login with the new setting whatever the outcome of the write.
// A file that cannot be read is left alone (writing the form over the defaults
// would lose everything else it holds). Every failure is logged and shown in an
// error dialog. True when the file was written, so the window may close.
bool save_form(const SettingsForm& form, Autostart& autostart, Dialogs& dialogs);

}  // namespace sotto::settings

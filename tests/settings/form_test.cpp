// The settings tab's value mappings and the save procedure, on real files.

#include "settings/form.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "settings/open_guard.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"
#include "unmatched_values.hpp"

namespace sotto::settings {
namespace {

using test::Calls;
using test::FakeDesktop;
using test::IsolatedConfigHome;
using test::LogCapture;
using test::read_text;
using test::write_text;

// A failed load is recorded as a non-fatal failure and the defaults are returned, so the calling
// test runs on and its own comparison fails too. ASSERT_TRUE cannot be used here, since it returns
// without a value.
Config load_ok() {
    auto loaded = Config::load();
    EXPECT_TRUE(loaded) << loaded.error().full();
    return loaded ? *loaded : Config{};
}

// The form stores positions in these tables while the configuration stores the values, so moving
// an item changes what a saved index means: language index 2 is written as "ja-JP".
TEST(SettingsItems, TitlesAndValuesInOrder) {
    // Fatal on a wrong size, because the lines below index both items.
    ASSERT_EQ(kBackendItems.size(), 2u);
    EXPECT_EQ(kBackendItems[0].value, "selfhost");
    EXPECT_EQ(kBackendItems[0].title, "自建服务器 (推荐)");
    EXPECT_EQ(kBackendItems[1].value, "volcano");
    EXPECT_EQ(kBackendItems[1].title, "火山引擎 (Volcano)");
    const std::vector<std::pair<std::string_view, std::string_view>> languages = {
        {"zh-CN", "中文"}, {"en-US", "English"},  {"ja-JP", "日本語"},
        {"yue", "粤语"},   {"zh-TW", "繁體中文"}, {"ko-KR", "한국어"}};
    ASSERT_EQ(kLanguageItems.size(), languages.size());
    for (std::size_t i = 0; i < languages.size(); ++i) {
        EXPECT_EQ(kLanguageItems[i].value, languages[i].first);
        EXPECT_EQ(kLanguageItems[i].title, languages[i].second);
    }
    // Left Cmd, Right Cmd and Space take indices 0 to 2 and F1 to F12 take 3 to 14, which makes
    // 15.
    EXPECT_EQ(kKeyTitles.size(), 15u);
    EXPECT_EQ(kKeyTitles.front(), "Left Cmd");
    EXPECT_EQ(kKeyTitles.back(), "F12");
    ASSERT_EQ(kHotkeyModeItems.size(), 2u);
    EXPECT_EQ(kHotkeyModeItems[0].value, "hold");
    EXPECT_EQ(kHotkeyModeItems[0].title, "按住说话");
    EXPECT_EQ(kHotkeyModeItems[1].value, "toggle");
    EXPECT_EQ(kHotkeyModeItems[1].title, "按一下开始，再按一下结束");
}

TEST(SettingsItems, StoredValuesSelectTheirItemOrTheFirst) {
    EXPECT_EQ(backend_index("selfhost"), 0);
    EXPECT_EQ(backend_index("volcano"), 1);
    EXPECT_EQ(backend_index("Volcano"), 0);  // exact match only
    EXPECT_EQ(backend_index(""), 0);

    EXPECT_EQ(language_index("zh-CN"), 0);
    EXPECT_EQ(language_index("yue"), 3);
    EXPECT_EQ(language_index("ko-KR"), 5);
    // An unknown language selects index 0, so opening the form on such a value shows the first
    // item instead of failing.
    EXPECT_EQ(language_index("fr-FR"), 0);
    EXPECT_EQ(language_index("zh-cn"), 0);

    // Modifier names ignore case, unlike backends: "ALT" gives 1. An empty list and unlisted names
    // such as "win" give 0, the same index as "ctrl".
    const struct {
        std::vector<std::string> modifiers;
        int index;
    } modifiers[] = {
        {{}, 0},        {{"ctrl"}, 0},    {{"alt"}, 1}, {{"ALT"}, 1}, {{"shift", "ctrl"}, 2},
        {{"Shift"}, 2}, {{"control"}, 0}, {{"win"}, 0}, {{""}, 0},
    };
    // The message tests for an empty list first, since calling front() on an empty vector is
    // undefined.
    for (const auto& m : modifiers)
        EXPECT_EQ(modifier_index(m.modifiers), m.index) << (m.modifiers.empty() ? "(none)" : m.modifiers.front());

    // A key is found by its short name or by its title, in exact case: "F1" gives 3 but "f1" falls
    // back to 0. "RWin" also falls to 0, not to the right-hand key's 1.
    const struct {
        std::string_view key;
        int index;
    } keys[] = {
        {"LCmd", 0}, {"Left Cmd", 0}, {"RCmd", 1}, {"Right Cmd", 1}, {"Space", 2}, {"F1", 3},
        {"F12", 14}, {"LWin", 0},     {"RWin", 0}, {"Enter", 0},     {"f1", 0},    {"", 0},
    };
    for (const auto& k : keys) EXPECT_EQ(key_index(k.key), k.index) << k.key;

    EXPECT_EQ(hotkey_mode_index(HotkeyMode::Hold), 0);
    EXPECT_EQ(hotkey_mode_index(HotkeyMode::Toggle), 1);

    // The argument is a backend index, so the credential fields are open for "volcano" (1) and
    // closed for "selfhost" (0).
    EXPECT_FALSE(credential_fields_enabled(0));
    EXPECT_TRUE(credential_fields_enabled(1));

    // The model pop-up: the bundled server only, which an address of one's own replaces.
    const struct {
        int backend_index;
        // The address is not trimmed before the check: a single space already counts as one and
        // disables the model choice.
        std::string_view selfhost_url;
        bool enabled;
    } models[] = {
        {0, "", true},  {0, "ws://10.0.0.2:8848/", false},    {0, " ", false},
        {1, "", false}, {1, "wss://asr.example.com/", false},
    };
    for (const auto& m : models)
        EXPECT_EQ(model_choice_enabled(m.backend_index, m.selfhost_url), m.enabled)
            << m.backend_index << " [" << m.selfhost_url << "]";
    // The third member decides the prefix: true puts "✓ " before the title, false leaves the title
    // as it is.
    EXPECT_EQ(model_item_title({"openai/whisper-base", "Whisper base（290 MB）", true}), "✓ Whisper base（290 MB）");
    EXPECT_EQ(model_item_title({"openai/whisper-small", "Whisper small（970 MB）", false}), "Whisper small（970 MB）");
    EXPECT_EQ(model_item_title({"/models/mine", "/models/mine", false}), "/models/mine");
}

// Takes a configuration through form_from_config and back through apply_form. Fields the form does
// not hold must come out of the round trip unchanged.
TEST(SettingsForm, ShowsTheConfigurationAndWritesBackOnlyItsFields) {
    Config config;
    config.api.backend = "volcano";
    // Outer spaces here and the quote in the token must reach the form and return unaltered, so
    // neither direction may trim or escape.
    config.api.appid = "  app id  ";
    config.api.token = "tok\"en";
    config.api.resource_id = "custom.resource";
    config.api.selfhost_url = "wss://example.test/asr";
    // The assignments after this call replace whatever the helper set in the same fields, so their
    // order matters.
    config = with_unmatched_values(config);
    config.feedback.show_overlay = false;
    config.feedback.mute_system_audio = true;
    config.general.auto_start = true;
    config.general.accessibility_prompt_shown = true;
    config.output.restore_clipboard = false;
    config.output.append_space = true;
    config.api.local_model = "/home/u/模型/whisper-small";
    config.audio.max_recording_seconds = 30;
    config.replacements = {{"逗号", "，"}};

    const SettingsForm form = form_from_config(config);
    EXPECT_EQ(form.appid, "  app id  ");
    EXPECT_EQ(form.token, "tok\"en");
    EXPECT_FALSE(form.show_overlay);
    EXPECT_TRUE(form.play_sound);
    EXPECT_TRUE(form.auto_start);
    EXPECT_TRUE(form.mute_system_audio);
    EXPECT_EQ(form.language_index, 0);  // shown as 中文
    EXPECT_EQ(form.backend_index, 1);
    EXPECT_EQ(form.modifier, "Shift");
    EXPECT_EQ(form.key, "Left Cmd");
    EXPECT_TRUE(form.append_space);
    EXPECT_EQ(form.local_model, "/home/u/模型/whisper-small");
    EXPECT_FALSE(form_from_config(Config{}).append_space);
    EXPECT_EQ(form_from_config(Config{}).local_model, "openai/whisper-base");

    // apply_form changes its target in place, so it works on a copy and config stays available for
    // the comparison.
    Config written = config;
    apply_form(form, written);
    // The expected value is not config itself: a stored value without an item is shown as the
    // fallback item, and writing the form back stores that item's value.
    EXPECT_EQ(written, as_saved_from_the_form(config));

    // Indices out of range fall back to the first item's value.
    SettingsForm odd = form;
    // The six languages have indices 0 to 5, so 6 is the first one past the end; the -1 below
    // covers the other side.
    odd.language_index = 6;
    odd.backend_index = -1;
    apply_form(odd, written);
    EXPECT_EQ(written.api.language, "zh-CN");
    EXPECT_EQ(written.api.backend, "selfhost");

    // The chord's mode both ways; an index out of range holds the chord.
    for (const HotkeyMode mode : {HotkeyMode::Hold, HotkeyMode::Toggle}) {
        Config with_mode;
        with_mode.hotkey.mode = mode;
        Config back;
        // The target starts in the opposite mode, so the check passes only if apply_form really
        // wrote the field.
        back.hotkey.mode = mode == HotkeyMode::Hold ? HotkeyMode::Toggle : HotkeyMode::Hold;
        apply_form(form_from_config(with_mode), back);
        EXPECT_EQ(back.hotkey.mode, mode);
    }
    odd.hotkey_mode_index = 2;
    written.hotkey.mode = HotkeyMode::Toggle;
    apply_form(odd, written);
    EXPECT_EQ(written.hotkey.mode, HotkeyMode::Hold);

    // Each of the two newer fields is written; a form without a model keeps the configuration's.
    SettingsForm changed = form;
    changed.append_space = false;
    changed.local_model = "pocketsphinx";
    Config target = config;
    apply_form(changed, target);
    EXPECT_FALSE(target.output.append_space);
    EXPECT_EQ(target.api.local_model, "pocketsphinx");
    changed.local_model.reset();
    // A value that neither the form nor the original configuration holds, so finding it afterwards
    // shows that an empty optional leaves the target's model alone.
    target.api.local_model = "openai/whisper-tiny";
    apply_form(changed, target);
    EXPECT_EQ(target.api.local_model, "openai/whisper-tiny");
}

// save_form reads the file again and lays the form over it, so edits made outside the form while
// the window was open survive, and the form wins for the fields it holds.
TEST(SettingsSave, WritesTheFormOverTheFileAsItIsAtSavingThenLaunchAtLogin) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    LogCapture logs;
    Config opened;
    opened.api.resource_id = "at.opening";
    ASSERT_TRUE(opened.save());
    // The form is filled before the second save below, so it carries the values from opening time.
    SettingsForm form = form_from_config(load_ok());

    // The file changes while the window is open.
    Config edited;
    edited.api.resource_id = "edited.resource";
    edited.api.selfhost_url = "ws://10.0.0.2:9000/";
    edited.api.selfhost_token = "edited-token";
    edited.api.appid = "file-app";
    edited.audio.sample_rate = 8000;
    edited.output.restore_clipboard = false;
    edited.general.accessibility_prompt_shown = true;
    edited.replacements = {{"句号", "。"}};
    // Two modifiers in the file become the form's single one: the saved list is {"Alt"}, not a
    // merge.
    edited.hotkey.modifiers = {"alt", "shift"};
    edited.api.local_model = "openai/whisper-tiny";
    ASSERT_TRUE(edited.save());

    form.backend_index = 1;
    form.append_space = true;
    form.local_model = "openai/whisper-small";
    form.appid = "my app ";
    form.token = "s3cret";
    form.auto_start = true;
    form.play_sound = false;
    form.language_index = 2;
    form.modifier = "Alt";
    form.key = "F9";
    EXPECT_TRUE(save_form(form, fakes.autostart, fakes.dialogs));

    // Built from the edited file, not the opened one: "edited.resource" has to remain and
    // "at.opening" must not come back.
    Config expected = edited;
    expected.api.backend = "volcano";
    expected.api.appid = "my app ";
    expected.api.token = "s3cret";
    expected.api.language = "ja-JP";
    expected.general.auto_start = true;
    expected.feedback.play_sound = false;
    expected.hotkey.modifiers = {"Alt"};
    expected.hotkey.key = "F9";
    expected.output.append_space = true;
    expected.api.local_model = "openai/whisper-small";
    EXPECT_EQ(load_ok(), expected);
    EXPECT_EQ(fakes.state.calls, Calls{"autostart:on"});
    EXPECT_TRUE(logs.contains("INFO  sotto::settings::platform] Settings saved"));

    // A window without the model pop-up leaves the file's model as it finds it.
    Config again = load_ok();
    // Differs from the "openai/whisper-small" saved above, so the last check can tell the file's
    // model from the one the form held earlier.
    again.api.local_model = "pocketsphinx";
    ASSERT_TRUE(again.save());
    form.auto_start = false;
    form.local_model.reset();
    EXPECT_TRUE(save_form(form, fakes.autostart, fakes.dialogs));
    EXPECT_EQ(load_ok().api.local_model, "pocketsphinx");
    // The fake keeps its calls across both saves, so the list shows one autostart call for each.
    EXPECT_EQ(fakes.state.calls, (Calls{"autostart:on", "autostart:off"}));
}

TEST(SettingsSave, MissingFileIsWrittenFromTheDefaults) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    SettingsForm form = form_from_config(Config{});
    form.mute_system_audio = true;
    EXPECT_TRUE(save_form(form, fakes.autostart, fakes.dialogs));
    Config expected;
    expected.feedback.mute_system_audio = true;
    // The form holds the chord as pop-up titles and writes those titles, so the expected file
    // names them explicitly.
    expected.hotkey.modifiers = {"Ctrl"};
    expected.hotkey.key = "Left Cmd";
    EXPECT_EQ(load_ok(), expected);
    // Launch at login is set on every successful save, even when it is off and was never on.
    EXPECT_EQ(fakes.state.calls, Calls{"autostart:off"});
}

TEST(SettingsSave, UnreadableFileIsLeftAloneAndTheFailureShown) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    LogCapture logs;
    const auto path = home.sotto_dir() / "config.toml";
    // This is well-formed TOML, so the load fails on the content of the replacement entry and not
    // on syntax. The trailing comment would be lost if the file were rewritten.
    const std::string broken = "[api]\nbackend = \"volcano\"\n[[replacements]]\ntrigger = \"x\"\n# half-edited\n";
    write_text(path, broken);

    SettingsForm form = form_from_config(Config{});
    form.auto_start = true;
    EXPECT_FALSE(save_form(form, fakes.autostart, fakes.dialogs));
    EXPECT_EQ(read_text(path), broken);
    ASSERT_EQ(fakes.state.calls.size(), 1u);  // no launch-at-login change either
    // rfind with position 0 tests for a prefix; the detail that follows the path is left open.
    EXPECT_EQ(
        fakes.state.calls[0].rfind("dialog:保存设置失败：\nFailed to parse config file: " + path.string() + ": ", 0),
        0u)
        << fakes.state.calls[0];
    EXPECT_TRUE(logs.contains("ERROR sotto::settings::platform] Failed to save config: Failed to parse config file"));
    EXPECT_FALSE(logs.contains("Settings saved"));
}

// Unlike a failed load, which stops the procedure early, a failed write comes after the form was
// applied, so launch at login is still set before the dialog appears.
TEST(SettingsSave, WriteFailureStillAppliesLaunchAtLoginAndIsShown) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    LogCapture logs;
    ASSERT_TRUE(Config{}.save());
    const std::string before = read_text(home.sotto_dir() / "config.toml");

    SettingsForm form = form_from_config(Config{});
    // The byte 0xFF occurs nowhere in UTF-8. The space after it ends the hex escape, which would
    // otherwise take in the "b" of "byte".
    form.appid = "bad \xff byte";  // cannot become TOML
    form.auto_start = true;
    EXPECT_FALSE(save_form(form, fakes.autostart, fakes.dialogs));
    // Serializing fails before the file is touched, so the old contents stay byte for byte.
    EXPECT_EQ(read_text(home.sotto_dir() / "config.toml"), before);
    EXPECT_EQ(fakes.state.calls,
              (Calls{"autostart:on",
                     "dialog:保存设置失败：\nFailed to serialize config to TOML: `api.appid` is not valid UTF-8"}));
    EXPECT_TRUE(
        logs.contains("ERROR sotto::settings::platform] Failed to save config: Failed to serialize config to TOML"));
    EXPECT_FALSE(logs.contains("Settings saved"));
}

TEST(SettingsSave, LaunchAtLoginFailureIsLoggedAndShownAfterTheSave) {
    IsolatedConfigHome home;
    FakeDesktop fakes;
    LogCapture logs;
    // The fake records the call and then returns this error, which is why "autostart:on" still
    // appears in the list below.
    fakes.state.autostart_error = Error::with_cause("Failed to write autostart entry", "Permission denied");
    SettingsForm form = form_from_config(Config{});
    form.auto_start = true;
    // The result reports the configuration save alone, so it is true although launch at login
    // failed; the file also keeps auto_start on.
    EXPECT_TRUE(save_form(form, fakes.autostart, fakes.dialogs));
    EXPECT_TRUE(load_ok().general.auto_start);
    EXPECT_EQ(
        fakes.state.calls,
        (Calls{"autostart:on", "dialog:登录时启动设置失败：\nFailed to write autostart entry: Permission denied"}));
    EXPECT_TRUE(
        logs.contains("ERROR sotto::settings::platform] Failed to set auto-start: Failed to write autostart entry"));
    EXPECT_TRUE(logs.contains("Settings saved"));
}

// open_once holds SETTINGS_OPEN while its callback runs and clears it on return, after success and
// failure alike. A call made while the flag is set skips its callback.
TEST(SettingsOpenGuard, OneWindowAtATimeAndFailuresLogged) {
    LogCapture logs;
    int created = 0;
    int nested = 0;
    open_once([&]() -> Status {
        ++created;
        EXPECT_TRUE(SETTINGS_OPEN);
        open_once([&]() -> Status {  // a second open while the first window exists
            ++nested;
            return {};
        });
        return {};
    });
    EXPECT_EQ(created, 1);
    EXPECT_EQ(nested, 0);
    EXPECT_FALSE(SETTINGS_OPEN);

    open_once([]() -> Status { return Error::with_cause("Window failed", "no display"); });
    EXPECT_TRUE(logs.contains("ERROR sotto::settings] Failed to create settings window: Window failed"));
    // The log line carries the message without its cause, whereas the save dialogs join the two
    // with a colon.
    EXPECT_FALSE(logs.contains("no display"));
    EXPECT_FALSE(SETTINGS_OPEN);

    open_once([&]() -> Status {
        ++created;
        return {};
    });
    // The first and the last callback count; the failed one in between did not block the later
    // opening.
    EXPECT_EQ(created, 2);
}

}  // namespace
}  // namespace sotto::settings

// The settings window worked through real X input under Xvfb, saving to real files.

#include <algorithm>
#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

#include "config/config.hpp"
#include "history/history.hpp"
#include "platform/platform/linux_dialogs.hpp"
#include "settings/deployment.hpp"  // generated
#include "settings/open_guard.hpp"
#include "listed_models.hpp"
#include "settings/window_fixture.hpp"
#include "unmatched_values.hpp"

namespace sotto::settings::test_window {
namespace {

using test::Calls;
using test::read_text;

// Works the window with keys and clicks and compares what reached the disk and the fakes' call
// list with exact expectations. A test writes its starting files, hands a script to run_with and
// makes its final checks after that returns, when window and script have both ended. The script
// runs on a helper thread, so it reads widgets through on_main or wait_main. Keys go to whatever
// has the focus, so scripts wait for the right window or control before typing. The fixtures
// differ in what the window is given: fakes alone, a ListedModels too, or the program's own
// dialogs.
Config load_ok() {
    auto loaded = Config::load();
    // The message is built only when the check fails, so error() is not called on a good result.
    EXPECT_TRUE(loaded) << loaded.error().full();
    // A failed load is already reported; the default configuration only lets the caller's
    // comparison go on.
    return loaded ? *loaded : Config{};
}

// For the helper thread. A view that is not there and a main thread that does not answer give two
// different texts, so a failed comparison shows which it was.
std::string text_of(const char* view) {
    return on_main([view] {
               auto* v = control<QPlainTextEdit>(view);
               return v == nullptr ? std::string("(no view)") : v->toPlainText().toStdString();
           })
        .value_or("(no answer)");
}

// The fakes are called from the window's own thread, so the list is copied there and not read
// while it may be growing.
Calls calls_of(test::FakeState& state) {
    return on_main([&state] { return state.calls; }).value_or(Calls{"(no answer)"});
}

// Three states meet here: the file at opening, the file as another program leaves it, and the
// form. Saving must lay the form's values over the second state; writing back the first would lose
// the other program's changes.
TEST_F(SettingsWindowTest, KeyboardEditsAreSavedWithReturnOverTheFileAsItIsAtSaving) {
    Config start;
    // Must not come back: the expected file has the later edited.resource, as the form has no
    // control for this field.
    start.api.resource_id = "at.opening";
    start.hotkey.key = "RCmd";
    ASSERT_TRUE(start.save());

    // What another program writes into the file while the window is open.
    Config edited;
    edited.api.resource_id = "edited.resource";
    edited.api.selfhost_url = "ws://10.0.0.2:9000/";
    edited.api.appid = "file-app";
    edited.audio.max_recording_seconds = 30;
    edited.output.restore_clipboard = false;
    edited.feedback.play_sound = false;
    edited.general.accessibility_prompt_shown = true;
    // The form has a control for this one, so its Shift replaces the alt written here.
    edited.hotkey.modifiers = {"alt"};
    edited.replacements = {{"句号", "。"}};

    run_with([&] {
        ASSERT_TRUE(wait_active());
        EXPECT_TRUE(x_window_id().has_value());
        EXPECT_TRUE(on_main([] {
                        QDialog* w = settings_window();
                        return w->windowTitle() == QStringLiteral("Sotto 设置") && w->size() == QSize(560, 580);
                    }).value_or(false));
        EXPECT_EQ(focused(), "backend");
        // "selfhost": the credentials are not needed and their fields are disabled.
        EXPECT_TRUE(on_main([] {
                        auto* appid = control<QLineEdit>("appid");
                        auto* token = control<QLineEdit>("token");
                        return !appid->isEnabled() && appid->isReadOnly() && !token->isEnabled() && token->isReadOnly();
                    }).value_or(false));

        // The backend pop-up has the focus from the opening, so the arrow key changes it without a
        // click.
        key("Down");  // 火山引擎 (Volcano): the fields are enabled at once
        EXPECT_TRUE(wait_main([] {
            return control<QComboBox>("backend")->currentText() == QStringLiteral("火山引擎 (Volcano)") &&
                   control<QLineEdit>("appid")->isEnabled() && !control<QLineEdit>("appid")->isReadOnly() &&
                   control<QLineEdit>("token")->isEnabled();
        }));

        // Tab walks the controls in reading order; each step's input follows.
        const struct {
            const char* control;
            std::vector<std::string> input;
        } steps[] = {
            {"appid", {"type:my-app"}},
            {"token", {"type:s3cret"}},
            {"open_config", {}},
            {"get_api_key", {}},
            {"show_overlay", {"key:space"}},
            {"play_sound", {}},
            {"auto_start", {"key:space"}},
            {"mute_system_audio", {"key:space"}},
            {"append_space", {"key:space"}},
            {"language", {"key:Down"}},
            {"modifier", {"key:Down", "key:Down"}},
            {"key", {"key:Down"}},
            {"hotkey_mode", {"key:Down"}},
            {"save", {}},
            {"cancel", {}},
            {"qt_tabwidget_tabbar", {}},
            {"backend", {}},
        };
        // The focus is awaited before the input is sent; otherwise a slow step would put the keys
        // into the previous control.
        for (const auto& step : steps) {
            key("Tab");
            const std::string name = step.control;
            EXPECT_TRUE(wait_main([&] {
                QWidget* w = QApplication::focusWidget();
                return w != nullptr && w->objectName().toStdString() == name;
            })) << "expected focus on "
                << name << ", not " << focused();
            for (const std::string& input : step.input) {
                // The prefix picks the way of sending and is cut off: type:my-app types my-app,
                // key:Down presses Down.
                if (input.starts_with("type:")) type(input.substr(5));
                else key(input.substr(4));
            }
        }
        // Also the point where the input is known to have arrived, so the file is replaced only
        // after the form is filled in.
        EXPECT_TRUE(wait_main([] {
            auto* token = control<QLineEdit>("token");
            return control<QComboBox>("key")->currentText() == QStringLiteral("Space") &&
                   token->text() == QStringLiteral("s3cret") && token->echoMode() == QLineEdit::Password &&
                   !token->displayText().contains(QStringLiteral("s3cret"));
        }));

        // Written after the window has read the file and before Return saves, which is the order
        // this test is about.
        ASSERT_TRUE(edited.save());
        key("Return");
    });

    EXPECT_FALSE(x_window_id().has_value());
    // Starts from the other program's file; the lines below are the values that the form holds.
    Config expected = edited;
    expected.api.backend = "volcano";
    expected.api.appid = "my-app";
    expected.api.token = "s3cret";
    expected.api.language = "en-US";
    expected.feedback.show_overlay = false;
    expected.feedback.play_sound = true;  // the form's value wins over the edit
    expected.feedback.mute_system_audio = true;
    expected.general.auto_start = true;
    expected.output.append_space = true;
    expected.hotkey.modifiers = {"Shift"};
    expected.hotkey.key = "Space";
    expected.hotkey.mode = HotkeyMode::Toggle;
    EXPECT_EQ(load_ok(), expected);
    // The whole list: one call for launch at login and no error dialog.
    EXPECT_EQ(fakes.state.calls, Calls{"autostart:on"});
}

TEST_F(SettingsWindowTest, ClosingWithoutSaveWritesNothing) {
    Config start;
    start.api.appid = "kept";
    ASSERT_TRUE(start.save());
    const auto path = home.sotto_dir() / "config.toml";
    const std::string before = read_text(path);

    // The same home and fakes serve all three ways, so a write or call left by one would also show
    // in the next.
    for (const std::string way : {"title bar", "取消", "Escape"}) {
        SCOPED_TRACE(way);
        run_with([&] {
            ASSERT_TRUE(wait_active());
            // Every opening starts from the file.
            EXPECT_TRUE(
                on_main([] { return control<QLineEdit>("appid")->text() == QStringLiteral("kept"); }).value_or(false));
            // Down picks the cloud backend, which enables the credential fields, and Tab goes to
            // the app id. Reaching a line edit by Tab selects its text, so End is needed to type
            // after kept instead of over it.
            key("Down Tab End");
            type("-changed");
            // Six Tabs from the app id: token, open_config, get_api_key, show_overlay, play_sound,
            // auto_start.
            key("Tab Tab Tab Tab Tab Tab space");  // launch at login
            // Makes sure there really is an unsaved change before the window is closed.
            EXPECT_TRUE(
                wait_main([] { return control<QLineEdit>("appid")->text() == QStringLiteral("kept-changed"); }));
            if (way == "title bar") key("alt+F4");  // the window manager's close, as its title-bar button
            else if (way == "取消") click("cancel");
            else key("Escape");
        });
        EXPECT_EQ(read_text(path), before);
        // Launch at login was switched in the form, yet it must not be applied without saving.
        EXPECT_TRUE(fakes.state.calls.empty());
        EXPECT_FALSE(x_window_id().has_value());
    }
}

TEST_F(SettingsWindowTest, UnmatchedValuesShowTheFirstOrMatchingItemAndSaveItsValue) {
    Config start;
    start.api.backend = "selfhost";
    // Credentials that the chosen backend does not use; a save must keep them although their
    // fields are disabled.
    start.api.appid = "kept-app";
    start.api.token = "kept-token";
    start = with_unmatched_values(start);
    ASSERT_TRUE(start.save());

    run_with([&] {
        ASSERT_TRUE(wait_active());
        EXPECT_TRUE(on_main([] {
                        return control<QComboBox>("modifier")->currentText() == QStringLiteral("Shift") &&
                               control<QComboBox>("language")->currentText() == QStringLiteral("中文") &&
                               control<QComboBox>("key")->currentText() == QStringLiteral("Left Cmd") &&
                               control<QComboBox>("backend")->currentText() == QStringLiteral("自建服务器 (推荐)");
                    }).value_or(false));
        // Disabled fields keep their text and show the disabled text colour on the window's background.
        EXPECT_TRUE(
            on_main([] {
                for (const char* name : {"appid", "token"}) {
                    auto* field = control<QLineEdit>(name);
                    const QPalette& p = field->palette();
                    if (field->isEnabled() || field->text().isEmpty()) return false;
                    // The colours are compared by role and not by value, so the check holds under
                    // any palette.
                    if (p.color(QPalette::Disabled, QPalette::Base) != p.color(QPalette::Active, QPalette::Window))
                        return false;
                    if (p.color(QPalette::Disabled, QPalette::Text) == p.color(QPalette::Active, QPalette::Text))
                        return false;
                }
                return true;
            }).value_or(false));
        // Saved without touching a control, so what is written comes from the items shown and not
        // from user input.
        key("Return");
    });

    // Only the language, the modifiers and the key change to the items' values; the rest of the
    // starting configuration, credentials included, must return as it was.
    EXPECT_EQ(load_ok(), as_saved_from_the_form(start));
    // Launch at login is applied on this save too, although its box was not touched.
    EXPECT_EQ(fakes.state.calls, Calls{"autostart:off"});
}

TEST_F(SettingsWindowTest, ASecondOpenWhileOpenShowsNoSecondWindow) {
    // A second object, so that the refusal is shown to hold across objects and not just within
    // one.
    QtSettingsWindow other(fakes.dialogs, fakes.autostart);
    run_with([&] {
        ASSERT_TRUE(wait_active());
        // Called from inside the open window's loop, as a menu handler would.
        EXPECT_EQ(on_main([&] {
                      window.open();
                      other.open();
                      return open_settings_windows();
                  }),
                  1);
        // Asks the X server as well, independently of Qt's own count. The anchors keep out windows
        // that merely contain the title.
        const auto ids = x().run({"xdotool", "search", "--onlyvisible", "--name", "^Sotto 设置$"});
        ASSERT_TRUE(ids);
        // xdotool prints one id per line, so the line feeds count the windows.
        EXPECT_EQ(std::count(ids->begin(), ids->end(), '\n'), 1) << *ids;
        key("Escape");
    });
    // Neither the refused calls nor the closing may leave the flag set.
    EXPECT_FALSE(SETTINGS_OPEN);
}

TEST_F(SettingsWindowTest, HistoryTabShowsNewestFirstExportsClearsAndRefreshes) {
    ASSERT_TRUE(save_history({{"2026-12-14 09:00:01", "A 第一", 1000},
                              {"2026-12-14 09:10:02", "B second", 2000},
                              {"2026-12-14 09:20:03", "C 第三", 62'000}}));
    const auto exported = home.root() / "exported.txt";

    run_with([&] {
        ASSERT_TRUE(wait_active());
        click_tab(1);
        EXPECT_EQ(text_of("history_view"),
                  "[2026-12-14 09:20:03] C 第三\n"
                  "[2026-12-14 09:10:02] B second\n"
                  "[2026-12-14 09:00:01] A 第一\n");
        // 1000 + 2000 + 62000 = 65000 ms, so 1m 5s. The view is found by name and can be read
        // while its tab is not shown.
        EXPECT_EQ(text_of("stats_view"), "总录音次数：3\n总录音时长：1m 5s");

        // Export, cancelled: nothing but the file dialog.
        click("history_export");
        // No save_path is set yet, which the fake dialog answers as a cancel.
        EXPECT_TRUE(wait_main([&] { return fakes.state.calls.size() == 1; }));
        // Export to a chosen file.
        on_main([&] { return fakes.state.save_path = exported; });
        click("history_export");
        // One call from the cancelled export, then the file dialog and the success message of the
        // second.
        EXPECT_TRUE(wait_main([&] { return fakes.state.calls.size() == 3; }));
        const Calls calls = calls_of(fakes.state);
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_TRUE(calls[0].starts_with("save_file:sotto_history_")) << calls[0];
        EXPECT_TRUE(calls[1].starts_with("save_file:sotto_history_")) << calls[1];
        EXPECT_EQ(calls[2], "info:导出成功|历史记录已导出到：\n" + exported.string());
        EXPECT_EQ(read_text(exported),
                  "[2026-12-14 09:00:01] A 第一\n"
                  "[2026-12-14 09:10:02] B second\n"
                  "[2026-12-14 09:20:03] C 第三\n");

        // Clear: no question, both views follow.
        click("history_clear");
        EXPECT_TRUE(wait_main([] {
            return control<QPlainTextEdit>("history_view")->toPlainText() == QStringLiteral("（暂无历史记录）");
        }));
        EXPECT_EQ(text_of("stats_view"), "总录音次数：0\n总录音时长：0s");
        // Still the three calls from the exports: clearing brought up no dialog.
        EXPECT_EQ(calls_of(fakes.state).size(), 3u);

        // Refresh picks up what another process wrote.
        ASSERT_TRUE(append_history("D 新的", 4000));
        click("history_refresh");
        EXPECT_TRUE(wait_main([] {
            // The entry gets the time of the call, which the test does not know, so only the end
            // of the text is compared.
            return control<QPlainTextEdit>("history_view")->toPlainText().endsWith(QStringLiteral("] D 新的\n"));
        }));
        EXPECT_EQ(text_of("stats_view"), "总录音次数：0\n总录音时长：0s");  // until its own refresh
        click_tab(2);
        // The button sits on the statistics tab, which therefore has to be in front before a click
        // can hit it.
        click("stats_refresh");
        EXPECT_TRUE(wait_main([] {
            return control<QPlainTextEdit>("stats_view")->toPlainText() ==
                   QStringLiteral("总录音次数：1\n总录音时长：4s");
        }));
        key("Escape");
    });
}

TEST_F(SettingsWindowTest, ConfigFileAndCredentialsButtonsStartTheDesktopOpener) {
    // A stand-in xdg-open first on PATH records its arguments.
    test::TempDir bin;
    // One line per run of the opener, with each argument in brackets, so a path split in two or an
    // extra argument would show.
    const auto record = bin.path() / "opened.txt";
    {
        // The inner block closes the file before anything runs it; Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream script(bin.path() / "xdg-open");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" << record.string() << "'; done\necho >> '"
               << record.string() << "'\n";
    }
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    // The old PATH stays behind the new folder, so other programs, xdotool among them, are still
    // found.
    test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    ASSERT_TRUE(Config{}.save());

    run_with([&] {
        ASSERT_TRUE(wait_active());
        click("open_config");
        // Waits for the first run before the second click, which fixes the order of the two lines.
        // The opener is a separate process, so the file is the only sign that it ran.
        EXPECT_TRUE(test::wait_until([&] { return !read_text(record).empty(); }, 20s));
        click("get_api_key");
        EXPECT_TRUE(test::wait_until(
            [&] {
                const std::string opened = read_text(record);
                return std::count(opened.begin(), opened.end(), '\n') == 2;
            },
            20s));
        key("Escape");
    });
    EXPECT_EQ(read_text(record),
              "[" + (home.sotto_dir() / "config.toml").string() + "]\n[" + std::string(SOTTO_CREDENTIALS_URL) + "]\n");
}

// ---- the bundled server's model, the restart hint ----

class SettingsWithModelsTest : public SettingsWindowTest {
protected:
    ListedModels models{fakes.state};
    QtSettingsWindow with_models{fakes.dialogs, fakes.autostart, &models};
};

// Main thread: whether the model pop-up is there and enabled.
struct ModelPopUp {
    bool present = false;
    bool enabled = false;
    // Lets tests wait for presence and state in a single comparison.
    friend bool operator==(const ModelPopUp&, const ModelPopUp&) = default;
};
// A pop-up that does not exist gives false for both, which no existing one can equal.
ModelPopUp model_popup() {
    auto* popup = control<QComboBox>("local_model");
    return popup == nullptr ? ModelPopUp{} : ModelPopUp{true, popup->isEnabled()};
}

// The pop-up is enabled only with the self-hosted backend and no server address. The first row
// starts enabled and loses it with the cloud backend; in the third row the address keeps it
// disabled whichever backend is chosen.
TEST_F(SettingsWithModelsTest, ModelPopUpFollowsTheBackendAndTheServerAddress) {
    const struct {
        const char* backend;
        const char* selfhost_url;
        bool enabled;               // at opening
        bool enabled_other;         // with the other backend chosen
        const char* after_backend;  // where Tab goes from the backend pop-up, at opening
    } cases[] = {
        {"selfhost", "", true, false, "local_model"},
        {"volcano", "", false, true, "appid"},
        {"selfhost", "ws://10.0.0.2:8848/", false, false, "open_config"},
        {"volcano", "wss://asr.example.com/", false, false, "appid"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.backend) + " [" + tc.selfhost_url + "]");
        Config config;
        config.api.backend = tc.backend;
        config.api.selfhost_url = tc.selfhost_url;
        ASSERT_TRUE(config.save());
        run_with(with_models, [&] {
            ASSERT_TRUE(wait_active());
            EXPECT_EQ(on_main(model_popup), (ModelPopUp{true, tc.enabled}));
            // Live, before any save, and back.
            const bool volcano = std::string_view(tc.backend) == "volcano";
            // The self-hosted backend is the first item and the cloud one the second, so the way
            // to the other depends on the start.
            key(volcano ? "Up" : "Down");
            EXPECT_TRUE(wait_main([&] { return model_popup() == ModelPopUp{true, tc.enabled_other}; }));
            key(volcano ? "Down" : "Up");
            EXPECT_TRUE(wait_main([&] { return model_popup() == ModelPopUp{true, tc.enabled}; }));
            // Tab skips disabled controls. With the self-hosted backend and an address, the model
            // pop-up and both credential fields are passed over, and the focus lands on
            // open_config.
            key("Tab");
            const std::string expected = tc.after_backend;
            EXPECT_TRUE(wait_main([&] {
                QWidget* w = QApplication::focusWidget();
                return w != nullptr && w->objectName().toStdString() == expected;
            })) << "focus on "
                << focused();
            key("Escape");
        });
    }
    EXPECT_EQ(fakes.state.calls.size(), std::size(cases));  // the items, once per opening; no save

    // Without a model choice there is neither pop-up nor status line.
    run_with([&] {
        ASSERT_TRUE(wait_active());
        EXPECT_EQ(on_main(model_popup), ModelPopUp{});
        // No answer counts as true, so a main thread that does not respond fails the check instead
        // of passing it.
        EXPECT_FALSE(on_main([] { return control<QLabel>("model_status") != nullptr; }).value_or(true));
        key("Escape");
    });
}

TEST_F(SettingsWithModelsTest, ItemsMarksAndStatusLineThenAChoiceSavedAndApplied) {
    Config config;
    config.api.local_model = "openai/whisper-small";
    config.feedback.play_sound = false;
    ASSERT_TRUE(config.save());

    run_with(with_models, [&] {
        ASSERT_TRUE(wait_active());
        const auto items = on_main([] {
            std::vector<std::string> out;
            auto* popup = control<QComboBox>("local_model");
            for (int i = 0; i < popup->count(); ++i) out.push_back(popup->itemText(i).toStdString());
            out.push_back("selected: " + popup->currentText().toStdString());
            out.push_back("tooltip: " + popup->toolTip().toStdString());
            return out;
        });
        // The tick marks the items whose last member is true in offered_items. The tooltip carries
        // the stored value, which the title does not show.
        EXPECT_EQ(items, (std::vector<std::string>{
                             "Whisper tiny（150 MB，最快，准确度一般）",
                             "✓ Whisper base（290 MB，较快，准确，推荐）",
                             "Whisper small（970 MB，较准确，较慢）",
                             "✓ PocketSphinx（无需下载，仅英文，准确度低）",
                             "selected: Whisper small（970 MB，较准确，较慢）",
                             "tooltip: openai/whisper-small",
                         }));

        // The status line: hidden while there is nothing to say, then each new text in turn.
        EXPECT_FALSE(on_main([] { return control<QLabel>("model_status")->isVisible(); }).value_or(true));
        // The empty text comes last, so the loop also shows the line disappearing after it has
        // been visible.
        for (const std::string text : {"正在下载 Whisper small：37%", "Whisper small 已就绪", ""}) {
            const int polls = models.status_polls();
            models.set_status(text);
            EXPECT_TRUE(wait_main([&] {
                auto* status = control<QLabel>("model_status");
                return status->text().toStdString() == text && status->isVisible() == !text.empty();
            })) << text;
            // The count was taken before the new text was set, so a higher one shows that the
            // window asked again while open.
            EXPECT_GT(models.status_polls(), polls);
        }
        // A long error is cut to the line, whole in its tooltip.
        const std::string error = "下载失败：Failed to download openai/whisper-small: " + std::string(120, 'x');
        models.set_status(error);
        // The 120 added characters make the text too long for the line. The shortened text must
        // end in an ellipsis and fit the label's width, measured in its own font.
        EXPECT_TRUE(wait_main([&] {
            auto* status = control<QLabel>("model_status");
            return status->isVisible() && status->toolTip().toStdString() == error &&
                   status->text().endsWith(QStringLiteral("…")) &&
                   status->fontMetrics().horizontalAdvance(status->text()) <= status->width();
        }));

        key("Tab");  // the model pop-up follows the backend
        EXPECT_TRUE(wait_main([] { return QApplication::focusWidget() == control<QComboBox>("local_model"); }));
        // From Whisper small, the third item, to PocketSphinx, the fourth.
        key("Down");
        EXPECT_TRUE(wait_main([] {
            auto* popup = control<QComboBox>("local_model");
            return popup->currentData().toString() == QStringLiteral("pocketsphinx") &&
                   popup->toolTip() == QStringLiteral("pocketsphinx");
        }));
        key("Return");
    });
    Config expected = config;
    expected.api.local_model = "pocketsphinx";
    // The form writes the chord in its own spelling, even though the test did not touch it.
    expected.hotkey = {{"Ctrl"}, "Left Cmd"};
    EXPECT_EQ(load_ok(), expected);
    // Told after the file is written and launch at login applied.
    EXPECT_EQ(fakes.state.calls, (Calls{"model:items:openai/whisper-small", "autostart:off", "model:apply_saved"}));
}

// apply_saved follows every save that wrote the file, changed or not (the program
// knows which model runs), and nothing else.
TEST_F(SettingsWithModelsTest, AppliedAfterEverySuccessfulSaveOnly) {
    const auto path = home.sotto_dir() / "config.toml";
    const struct {
        const char* way;
        bool readable;
        Calls calls;
    } cases[] = {
        {"Return", true, {"model:items:/srv/模型/whisper-medium", "autostart:off", "model:apply_saved"}},
        {"保存", true, {"model:items:/srv/模型/whisper-medium", "autostart:off", "model:apply_saved"}},
        {"取消", true, {"model:items:/srv/模型/whisper-medium"}},
        {"Escape", true, {"model:items:/srv/模型/whisper-medium"}},
        {"Return", false, {"model:items:/srv/模型/whisper-medium", "dialog:保存设置失败："}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.way) + (tc.readable ? "" : ", unreadable file"));
        // The fakes last for the whole test, so each case has to start with an empty list.
        fakes.state.calls.clear();
        Config config;
        config.api.local_model = "/srv/模型/whisper-medium";  // a folder of the user's own
        // Already in the form's spelling, so an unchanged save gives the same file and can be
        // compared with the text read below.
        config.hotkey = {{"Ctrl"}, "Left Cmd"};               // as the form writes it
        ASSERT_TRUE(config.save());
        const std::string before = read_text(path);
        run_with(with_models, [&] {
            ASSERT_TRUE(wait_active());
            // Listed last, titled by itself, and selected.
            EXPECT_TRUE(on_main([] {
                            // The four offered models plus the one that ListedModels adds for a
                            // configured value it does not know, hence index 4.
                            auto* popup = control<QComboBox>("local_model");
                            return popup->count() == 5 && popup->currentIndex() == 4 &&
                                   popup->currentText() == QStringLiteral("/srv/模型/whisper-medium");
                        }).value_or(false));
            // Broken only now, after the window has loaded it, so the failure happens at saving.
            if (!tc.readable) test::write_text(path, "[api\n");
            if (std::string_view(tc.way) == "保存") click("save");
            else if (std::string_view(tc.way) == "取消") click("cancel");
            else key(tc.way);
            if (!tc.readable) {
                // The items call and the error dialog. The window stays open after the failed
                // save, so the script has to close it itself.
                EXPECT_TRUE(wait_main([&] { return fakes.state.calls.size() == 2; }));
                key("Escape");
            }
        });
        Calls calls = fakes.state.calls;
        // Only the first line of the dialog is compared here; what follows depends on the path and
        // the parser.
        if (!tc.readable && calls.size() == 2)
            calls[1] = calls[1].substr(0, std::string("dialog:保存设置失败：").size());
        EXPECT_EQ(calls, tc.calls);
        // Saved unchanged, the file is as it was; not saved, it is untouched.
        EXPECT_EQ(read_text(path), tc.readable ? before : "[api\n");
    }
}

// The hint follows a comparison with the opening state, not the mere fact of a change: going back
// to the opening chord hides it again.
TEST_F(SettingsWindowTest, RestartHintWhileTheChordDiffersFromTheOpeningOne) {
    Config config;
    config.hotkey.modifiers = {"alt"};
    config.hotkey.key = "LWin";  // shown as Left Cmd, its first item: not a change of the user's
    ASSERT_TRUE(config.save());
    // Looks at widgets directly, so it may run only on the main thread, through on_main or
    // wait_main.
    const auto hint_shown = [] { return control<QLabel>("hotkey_restart_hint")->isVisible(); };
    run_with([&] {
        ASSERT_TRUE(wait_active());
        EXPECT_FALSE(on_main(hint_shown).value_or(true));
        EXPECT_EQ(on_main([] { return control<QLabel>("hotkey_restart_hint")->text().toStdString(); }),
                  "快捷键在重启 Sotto 后生效");
        // The steps build on each other, with the modifiers in the order Ctrl, Alt, Shift. After
        // the fifth step the key is back but the modifier is not, so the hint stays; it goes only
        // when the sixth restores Alt.
        const struct {
            const char* control;
            const char* keys;
            bool shown;
        } steps[] = {
            {"modifier", "Down", true},   // Shift
            {"modifier", "Up", false},    // Alt again
            {"key", "Down", true},        // Right Cmd
            {"modifier", "Up", true},     // Ctrl + Right Cmd
            {"key", "Up", true},          // Ctrl + Left Cmd
            {"modifier", "Down", false},  // Alt + Left Cmd, as opened
            {"hotkey_mode", "Down", true},  // toggle
            {"hotkey_mode", "Up", false},   // hold, as opened
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.control) + " " + step.keys);
            const std::string name = step.control;
            // Sets the focus directly instead of walking there with Tab, so the steps can jump
            // between controls in any order.
            on_main([&] { return control<QWidget>(name.c_str())->setFocus(Qt::TabFocusReason), true; });
            ASSERT_TRUE(wait_main([&] {
                QWidget* w = QApplication::focusWidget();
                return w != nullptr && w->objectName().toStdString() == name;
            }));
            key(step.keys);
            EXPECT_TRUE(wait_main([&] { return hint_shown() == step.shown; }));
        }
        key("Escape");
    });
}

// ---- with the program's own dialogs ----

// Main thread: a shown top-level window with this title.
QWidget* shown_window(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title) return w;
    return nullptr;
}

// Only the dialogs are the real ones; launch at login still goes to the fake, so the tests leave
// the desktop's setting alone. The dialogs are declared before the window that uses them.
class SettingsWithDialogsTest : public SettingsWindowTest {
protected:
    platform::QtDialogs dialogs;
    QtSettingsWindow real{dialogs, fakes.autostart};
};

TEST_F(SettingsWithDialogsTest, ExportThroughTheFileDialogThenTheOutcomeDialog) {
    ASSERT_TRUE(save_history({{"2026-12-14 09:00:01", "A 第一", 1000}, {"2026-12-14 09:10:02", "B second", 2000}}));
    std::string shown;
    run_with(real, [&] {
        ASSERT_TRUE(wait_active());
        click_tab(1);
        click("history_export");
        // The file dialog proposes sotto_history_<time>.txt in the home folder: take it.
        ASSERT_TRUE(wait_main([] {
            QWidget* w = shown_window(QStringLiteral("导出历史记录"));
            return w != nullptr && w->isActiveWindow();
        }));
        key("Return");
        ASSERT_TRUE(wait_main([] {
            QWidget* w = shown_window(QStringLiteral("导出成功"));
            return w != nullptr && w->isActiveWindow();
        }));
        // Stored in a variable outside the script, to be compared once the name of the written
        // file is known.
        shown = on_main([] {
                    auto* box = qobject_cast<QMessageBox*>(shown_window(QStringLiteral("导出成功")));
                    return box == nullptr ? std::string() : box->text().toStdString();
                }).value_or("");
        key("Return");
        EXPECT_TRUE(wait_main([] { return shown_window(QStringLiteral("导出成功")) == nullptr; }));
        // The settings window has to get the keyboard back before Escape is sent, or the key would
        // go nowhere useful.
        EXPECT_TRUE(wait_active());
        key("Escape");
    });

    std::vector<std::filesystem::path> files;
    // The proposed name holds the current time, so the file is found by its prefix.
    for (const auto& e : std::filesystem::directory_iterator(home.root()))
        if (e.path().filename().string().starts_with("sotto_history_")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    // The example name has the same length as any other, because date and time have fixed widths.
    EXPECT_EQ(files[0].filename().string().size(), std::string("sotto_history_20261214_093005.txt").size());
    EXPECT_EQ(read_text(files[0]), "[2026-12-14 09:00:01] A 第一\n[2026-12-14 09:10:02] B second\n");
    EXPECT_EQ(shown, "历史记录已导出到：\n" + files[0].string());
}

TEST_F(SettingsWithDialogsTest, SaveOverAnUnreadableFileIsRefusedAndTheWindowStaysOpen) {
    const auto path = home.sotto_dir() / "config.toml";
    // No configuration is saved first in this test, so the folder has to be made by hand.
    std::filesystem::create_directories(path.parent_path());
    // The string has no closing quote, so the file is not valid TOML and cannot be loaded.
    const std::string broken = "[api]\nbackend = \"volcano\n";
    {
        std::ofstream out(path, std::ios::binary);
        out << broken;
    }
    std::string shown;
    run_with(real, [&] {
        ASSERT_TRUE(wait_active());
        // The window opens in spite of the broken file; it is the save that must be refused.
        key("Return");
        ASSERT_TRUE(wait_main([] {
            QWidget* w = shown_window(QStringLiteral("Sotto 错误"));
            return w != nullptr && w->isActiveWindow();
        }));
        shown = on_main([] {
                    auto* box = qobject_cast<QMessageBox*>(shown_window(QStringLiteral("Sotto 错误")));
                    return box == nullptr ? std::string() : box->text().toStdString();
                }).value_or("");
        key("Return");
        // Waits until the message is gone, so the checks after it look at the settings window
        // alone.
        EXPECT_TRUE(wait_main([] { return shown_window(QStringLiteral("Sotto 错误")) == nullptr; }));
        // Still open, with what the user entered.
        EXPECT_TRUE(wait_active());
        EXPECT_TRUE(on_main([] { return settings_window() != nullptr; }).value_or(false));
        key("Escape");
    });
    EXPECT_TRUE(shown.starts_with("保存设置失败：\nFailed to parse config file: " + path.string())) << shown;
    // The user's file must stay byte for byte as it was, so that it can still be repaired by hand.
    EXPECT_EQ(read_text(path), broken);
    // The refused save must not switch launch at login either. The dialogs here are real ones and
    // leave no entry in this list.
    EXPECT_TRUE(fakes.state.calls.empty());
}

}  // namespace
}  // namespace sotto::settings::test_window

// The dialogs and the keyboard-access prompt on a private X display, answered by
// real key presses and clicks.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include <QMessageBox>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "dialog_driver.hpp"
#include "platform/platform/linux_platform.hpp"
#include "support/test_support.hpp"
#include "support/x_display.hpp"

using namespace std::chrono_literals;

namespace sotto::test {
namespace {

// The answer the shared platform's keyboard probe gives. The probe reads it on each call, so a
// test can change it after the platform has been built; KeyboardAccess sets it back to true after
// each of its tests.
std::atomic<bool> g_keyboard_observable{true};

// One display with a window manager and one application object for the whole binary.
class DesktopEnvironment : public ::testing::Environment {
public:
    // The display must be up before the platform is built on it. A failed assertion returns early
    // and leaves `platform` null, which ModalDialogs::SetUp tests for.
    void SetUp() override {
        display = std::make_unique<XDisplay>();
        ASSERT_TRUE(display->ok()) << display->failure();
        ASSERT_TRUE(display->start_window_manager());
        platform = std::make_unique<platform::LinuxPlatform>(
            platform::LinuxPlatform::Options{[] { return g_keyboard_observable.load(); }});
    }
    // Reverse order of SetUp: the platform goes while its X server is still there.
    void TearDown() override {
        platform.reset();
        display.reset();
    }
    static inline std::unique_ptr<XDisplay> display;
    static inline std::unique_ptr<platform::LinuxPlatform> platform;
};

// Registration has to happen before RUN_ALL_TESTS, so it is done by a static initialiser; the
// constant exists only to make the call. GoogleTest owns the environment and deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Gives each test a fresh driver on the shared display. The order in a test is expect(), then the
// call that opens the dialog, which blocks in its event loop until the helper thread has answered,
// then finish() to collect what was seen.
class ModalDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(DesktopEnvironment::platform) << "no display";
        driver = std::make_unique<DialogDriver>(*DesktopEnvironment::display);
    }
    // Dereferences without a check: when the assertion in SetUp fails, GoogleTest does not run the
    // test body.
    platform::LinuxPlatform& platform() { return *DesktopEnvironment::platform; }
    sotto::Dialogs& dialogs() { return platform().dialogs(); }
    std::unique_ptr<DialogDriver> driver;
};

TEST_F(ModalDialogs, ErrorAndInformationShowTheirTextVerbatimWithOneOkButton) {
    // Rich text would swallow the <b> tags, turn &amp; into & and fold the line break into a
    // space, so an unchanged text with two lines rules that out.
    const std::string message = "He said \"hi\" \\ <b>not bold</b> &amp; 'x'\nsecond line";
    driver->expect("Sotto 错误", Answer::press("Return"));
    dialogs().show_error_dialog(message);
    auto seen = driver->finish();
    ASSERT_TRUE(seen) << driver->problem();
    EXPECT_EQ(seen->window_name, "Sotto 错误");
    EXPECT_EQ(seen->title, "Sotto 错误");
    EXPECT_EQ(seen->text, message);
    EXPECT_TRUE(seen->plain_text);
    // One line break gives two lines; a line that wrapped on screen would raise the count.
    EXPECT_EQ(seen->text_lines, 2);
    EXPECT_EQ(seen->icon, QMessageBox::Critical);
    EXPECT_EQ(seen->buttons, (std::vector<std::string>{"OK"}));
    EXPECT_EQ(seen->default_button, "OK");

    // The previous dialog was the only window: closing it must not end the next one.
    driver->expect("导出完成", Answer::click_on("OK"));
    dialogs().show_info_dialog("导出完成", "已导出 3 条记录到：\n/tmp/a b/历史.txt");
    seen = driver->finish();
    ASSERT_TRUE(seen) << driver->problem();
    EXPECT_EQ(seen->window_name, "导出完成");
    EXPECT_EQ(seen->text, "已导出 3 条记录到：\n/tmp/a b/历史.txt");
    EXPECT_TRUE(seen->plain_text);
    EXPECT_EQ(seen->buttons, (std::vector<std::string>{"OK"}));
}

TEST_F(ModalDialogs, YesNoIsYesOnlyForTheYesButton) {
    struct Case {
        Answer answer;
        bool expected;
    };
    // Return and Escape must give opposite answers: the default button is the yes button, yet
    // dismissing the dialog counts as no.
    const Case cases[] = {
        {Answer::press("Return"), true},  // the default button
        {Answer::press("Escape"), false},
        {Answer::click_on("否"), false},
        {Answer::click_on("是"), true},
    };
    for (const Case& c : cases) {
        // Each case fills either the key or the label and leaves the other empty, so the
        // concatenation names the case.
        SCOPED_TRACE(c.answer.key + c.answer.click);
        const std::string message = "配置文件解析失败：\nexpected \"=\" <here>\n\n是否恢复为默认配置？";
        driver->expect("Sotto 配置错误", c.answer);
        const bool answer = dialogs().show_yes_no_dialog(message);
        auto seen = driver->finish();
        ASSERT_TRUE(seen) << driver->problem();
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(seen->window_name, "Sotto 配置错误");
        EXPECT_EQ(seen->text, message);
        EXPECT_TRUE(seen->plain_text);
        EXPECT_EQ(seen->icon, QMessageBox::Warning);
        EXPECT_EQ(seen->default_button, "是");
        // Buttons are recorded left to right as on screen, an order this test does not fix.
        // Sorting is by UTF-8 bytes, which puts 否 (E5...) before 是 (E6...).
        auto sorted = seen->buttons;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::string>{"否", "是"}));
    }
}

TEST_F(ModalDialogs, SaveFileProposesTheNameInTheHomeFolderAndCancelGivesNothing) {
    TempDir home;
    // Set before the dialog opens, so that the proposed path falls in the temporary folder.
    // Declared after `home`, it is also undone before that folder object goes.
    ScopedEnv home_env("HOME", home.path().string());
    const std::string name = "sotto_history_20261215_133000.txt";

    driver->expect("导出历史记录", Answer::press("Return"));
    const auto chosen = dialogs().save_file_dialog(name);
    auto seen = driver->finish();
    ASSERT_TRUE(seen) << driver->problem();
    EXPECT_EQ(seen->kind, "file");
    EXPECT_TRUE(seen->save_mode);
    EXPECT_EQ(seen->file_name, name);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, home.path() / name);

    driver->expect("导出历史记录", Answer::press("Escape"));
    EXPECT_FALSE(dialogs().save_file_dialog(name));
    // The dialog must have been seen as well; otherwise an empty result could also mean that it
    // never opened.
    EXPECT_TRUE(driver->finish()) << driver->problem();
}

// A fake xdg-open first on PATH that records its arguments.
class FakeOpener {
public:
    // `dir_` is declared before `path_env_` because members are initialised in that order and the
    // new PATH needs the folder.
    FakeOpener() : path_env_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {
        const auto script = dir_.path() / "xdg-open";
        // The script prints one argument per line into a temporary name and then renames it, so a
        // test that waits for record() to exist never reads half a file. The unnamed stream closes
        // at the end of this statement, before anything can run the script.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << record().string() << ".tmp\"\nmv \""
                              << record().string() << ".tmp\" \"" << record().string() << "\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::filesystem::path record() const { return dir_.path() / "opened"; }

private:
    TempDir dir_;
    ScopedEnv path_env_;
};

// Adds a configuration folder, an opener and a log capture of its own to each test. They are
// members, so they are in place before the body calls check_accessibility(). TearDown restores the
// probe's answer because that flag is global and would leak into the next test.
class KeyboardAccess : public ModalDialogs {
protected:
    void TearDown() override { g_keyboard_observable = true; }
    IsolatedConfigHome home;
    FakeOpener opener;
    LogCapture log;
};

// An X display without XInput 2 (what a failing probe means with a display there).
constexpr const char* kPromptText =
    "Sotto 无法监听全局快捷键：X 服务器没有 XInput 2 扩展。\n\n"
    "请在支持 XInput 2 的 X11 会话中运行 Sotto（见说明文档的 “Keyboard access” 一节）。";

TEST_F(KeyboardAccess, AnObservableKeyboardIsNotMentioned) {
    g_keyboard_observable = true;
    driver->watch_for_unexpected();
    platform().check_accessibility();
    EXPECT_FALSE(driver->unexpected_dialog());
    EXPECT_FALSE(log.contains("Accessibility permission not granted"));
    // The configuration is written only to remember that the prompt was shown, so without a prompt
    // no file may appear.
    EXPECT_FALSE(std::filesystem::exists(home.sotto_dir() / "config.toml"));
}

TEST_F(KeyboardAccess, ThePromptIsShownOnceAndOpensTheKeyboardAccessHelp) {
    g_keyboard_observable = false;
    driver->expect("Sotto 快捷键提示", Answer::press("Return"));
    platform().check_accessibility();
    auto seen = driver->finish();
    ASSERT_TRUE(seen) << driver->problem();
    EXPECT_EQ(seen->window_name, "Sotto 快捷键提示");
    EXPECT_EQ(seen->text, kPromptText);
    EXPECT_TRUE(seen->plain_text);
    EXPECT_EQ(seen->default_button, "查看说明");
    auto sorted = seen->buttons;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"查看说明", "稍后"}));
    EXPECT_TRUE(log.contains("WARN  sotto::platform] Accessibility permission not granted"));

    // xdg-open runs on its own; the event pump reaps it.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(opener.record()); }, 15s));
    // The newline comes from the script's printf, one per argument, so this also shows that the
    // address was the only argument.
    EXPECT_EQ(read_text(opener.record()), platform::keyboard_access_help_url() + "\n");
    EXPECT_TRUE(platform::keyboard_access_help_url().ends_with("README.md#keyboard-access"));
    auto config = Config::load();
    ASSERT_TRUE(config);
    // Read back from disk through Config::load(), which is what makes the prompt appear once
    // across program starts and not just once in this process.
    EXPECT_TRUE(config->general.accessibility_prompt_shown);

    // The next start only warns.
    driver->watch_for_unexpected();
    // The probe still fails here; only the saved flag keeps the dialog away.
    platform().check_accessibility();
    EXPECT_FALSE(driver->unexpected_dialog());
    const auto lines = log.lines();
    // One warning from each of the two check_accessibility() calls: the flag silences the dialog,
    // not the log.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Accessibility permission not granted") != std::string::npos;
                            }),
              2);
    EXPECT_TRUE(platform().process_events());
}

TEST_F(KeyboardAccess, LaterOpensNothingButTheFlagIsStillSaved) {
    g_keyboard_observable = false;
    driver->expect("Sotto 快捷键提示", Answer::click_on("稍后"));
    platform().check_accessibility();
    ASSERT_TRUE(driver->finish()) << driver->problem();
    auto config = Config::load();
    ASSERT_TRUE(config);
    // Both buttons save the flag, so putting the help off does not bring the prompt back at the
    // next start.
    EXPECT_TRUE(config->general.accessibility_prompt_shown);
    EXPECT_FALSE(std::filesystem::exists(opener.record()));
}

TEST_F(KeyboardAccess, AnUnreadableConfigurationIsNotOverwritten) {
    g_keyboard_observable = false;
    std::filesystem::create_directories(home.sotto_dir());
    const auto file = home.sotto_dir() / "config.toml";
    // An unclosed table header, which is not valid TOML. Since loading fails, saving the flag
    // would mean replacing the user's file with other content; the prompt is still shown, the
    // bytes stay as they are and the log says why.
    std::ofstream(file) << "[general\n";
    driver->expect("Sotto 快捷键提示", Answer::press("Escape"));
    platform().check_accessibility();
    ASSERT_TRUE(driver->finish()) << driver->problem();
    EXPECT_EQ(read_text(file), "[general\n");
    // The match stops at the prefix because the parser's own message follows it.
    EXPECT_TRUE(log.contains(
        "WARN  sotto::platform] Failed to persist accessibility_prompt_shown flag: Failed to parse config file: "));
}

TEST_F(KeyboardAccess, InAWaylandSessionThePromptAsksForAKeyBindingOfTheDesktop) {
    // The probe succeeds in this test, so the prompt can only come from the session check, which
    // has to take precedence over it.
    g_keyboard_observable = true;  // XWayland is there, but sees keys only for X11 windows
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-1");
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    driver->expect("Sotto 快捷键提示", Answer::click_on("稍后"));
    platform().check_accessibility();
    auto seen = driver->finish();
    ASSERT_TRUE(seen) << driver->problem();
    EXPECT_EQ(seen->text,
              std::string(platform::keyboard_access_message(platform::KeyboardAccessProblem::WaylandNeedsBinding)));
    EXPECT_NE(seen->text.find("sotto --ptt toggle"), std::string::npos) << seen->text;
    EXPECT_EQ(seen->text.find("系统设置"), std::string::npos) << "no macOS settings on Linux";
}

TEST(KeyboardAccessTexts, EachProblemSaysWhatIsMissingAndNeverPointsAtMacOs) {
    using platform::KeyboardAccessProblem;
    // Observable is left out of the loop: its message is empty, as checked below, and could not
    // name the help section.
    for (auto problem : {KeyboardAccessProblem::NoDisplay, KeyboardAccessProblem::NoXInput2,
                         KeyboardAccessProblem::WaylandNeedsBinding}) {
        const std::string prompt(platform::keyboard_access_message(problem));
        const std::string install(platform::hotkey_install_error(problem));
        EXPECT_NE(prompt.find("Keyboard access"), std::string::npos) << prompt;
        for (const std::string& text : {prompt, install}) {
            EXPECT_EQ(text.find("辅助功能"), std::string::npos) << text;
            EXPECT_EQ(text.find("系统设置"), std::string::npos) << text;
        }
    }
    EXPECT_NE(platform::keyboard_access_message(KeyboardAccessProblem::NoDisplay).find("DISPLAY"), std::string::npos);
    EXPECT_NE(platform::hotkey_install_error(KeyboardAccessProblem::NoXInput2).find("XInput 2"), std::string::npos);
    EXPECT_TRUE(platform::keyboard_access_message(KeyboardAccessProblem::Observable).empty());
    // A Wayland display name is required. An empty session type does not count against it, but
    // "x11" does, and the type "wayland" alone is not enough.
    EXPECT_TRUE(platform::is_wayland_session("wayland-0", "wayland"));
    EXPECT_TRUE(platform::is_wayland_session("wayland-0", ""));
    EXPECT_FALSE(platform::is_wayland_session("wayland-0", "x11"));
    EXPECT_FALSE(platform::is_wayland_session("", "wayland"));
}

TEST(KeyboardObservable, NeedsAnXDisplayWithXInput2) {
    ASSERT_TRUE(DesktopEnvironment::display);
    EXPECT_TRUE(platform::keyboard_observable());
    // No X server is expected at this display number. This test calls the real probe, not the
    // fixture's flag, and the changed result shows that it looks at DISPLAY anew on each call.
    ScopedEnv no_display("DISPLAY", ":9999");
    EXPECT_FALSE(platform::keyboard_observable());
}

}  // namespace
}  // namespace sotto::test

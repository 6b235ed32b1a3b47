// Start-up, the main loop and shutdown of run() and app_main(), with a recording
// platform; configuration, history and the controller are real.

#include "main/app.hpp"

#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dictation_fixture.hpp"
#include "main/events.hpp"

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

namespace sotto::test {
namespace {

class RecordingTray final : public TrayIcon {
public:
    explicit RecordingTray(Calls& calls) : calls_(calls) { calls_.push_back("tray:created"); }
    ~RecordingTray() override { calls_.push_back("tray:removed"); }
    void update_state(TrayState s) override { calls_.push_back("tray:" + std::to_string(static_cast<int>(s))); }

private:
    Calls& calls_;
};

struct Guard {
    Guard(Calls& calls, std::string on, std::string off) : calls(calls), off(std::move(off)) {
        calls.push_back(std::move(on));
    }
    ~Guard() { calls.push_back(off); }
    Calls& calls;
    std::string off;
};

// A platform that records every call. process_events runs the scripted actions of
// its pass (the hotkey's callback fires inside the pump).
class AppBench {
public:
    AppBench() {
        RECORDING_STARTED.store(false);
        RECORDING_STOPPED.store(false);
        SESSION_ACTIVE.store(false);
    }
    ~AppBench() {
        RECORDING_STARTED.store(false);
        RECORDING_STOPPED.store(false);
        SESSION_ACTIVE.store(false);
    }

    App make() {
        App app;
        Platform& p = app.platform;
        p.ensure_singleton = [this] {
            calls.push_back("ensure_singleton");
            return singleton_ok;
        };
        p.init_file_logger = [this] { calls.push_back("init_file_logger"); };
        p.process_events = [this] {
            ++passes;
            if (auto it = on_pass.find(passes); it != on_pass.end()) it->second();
            return !(quit_after && passes > *quit_after);
        };
        p.try_recv_menu_event = [this]() -> std::optional<std::string> {
            if (menu.empty()) return std::nullopt;
            std::string id = menu.front();
            menu.pop_front();
            return id;
        };
        p.open_settings = [this] { calls.push_back("open_settings@" + std::to_string(passes)); };
        p.register_overlay_class = [this] { calls.push_back("register_overlay_class"); };
        p.destroy_overlay = [this] { calls.push_back("destroy_overlay"); };
        p.create_tray = [this]() -> Result<std::unique_ptr<TrayIcon>> {
            if (tray_error) return *tray_error;
            return std::unique_ptr<TrayIcon>(std::make_unique<RecordingTray>(calls));
        };
        p.check_accessibility = [this] { calls.push_back("check_accessibility"); };
        p.install_hotkey = [this](const HotkeyConfig& hotkey, void (*callback)(bool)) -> Status {
            calls.push_back("install_hotkey");
            installed = hotkey;
            this->callback = callback;
            if (hotkey_error) return *hotkey_error;
            return {};
        };
        p.uninstall_hotkey = [this] { calls.push_back("uninstall_hotkey"); };
        p.cleanup_lock = [this] { calls.push_back("cleanup_lock"); };
        p.show_yes_no_dialog = [this](const std::string& question) {
            calls.push_back("yes_no");
            questions.push_back(question);
            return answer_yes;
        };
        p.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };

        Desktop& d = app.desktop;
        d.show_error_dialog = [this](const std::string& m) { calls.push_back("dialog:" + m); };
        d.overlay_show = [this] { calls.push_back("overlay:show"); };
        d.overlay_hide = [this] { calls.push_back("overlay:hide"); };
        d.overlay_update_text = [](const std::string&) {};
        d.play_start_sound = [this] { calls.push_back("sound:start"); };
        d.play_stop_sound = [this] { calls.push_back("sound:stop"); };
        d.show_notification = [this](const std::string&, const std::string& body) { calls.push_back("notify:" + body); };
        d.paste_text = [this](const std::string& text, bool) -> Status {
            calls.push_back("paste:" + text);
            return {};
        };
        d.create_mute_guard = [this]() -> std::shared_ptr<void> {
            return std::make_shared<Guard>(calls, "mute:on", "mute:off");
        };
        d.start_capture = [this](std::uint32_t, ChunkSender sender) -> Result<CaptureStart> {
            auto stream = std::make_shared<Guard>(calls, "capture:start", "capture:stop");
            // The stream owns the callback's sender until it stops.
            auto holder = std::make_shared<std::pair<std::shared_ptr<Guard>, ChunkSender>>(stream, std::move(sender));
            return CaptureStart{holder, std::make_shared<std::atomic<bool>>(false)};
        };
        d.get_volume_level = []() -> std::uint8_t { return 0; };
        app.runners = lab->runners();
        return app;
    }

    Calls calls;
    Calls questions;
    int passes = 0;
    std::optional<int> quit_after;
    std::map<int, std::function<void()>> on_pass;
    std::deque<std::string> menu;
    bool singleton_ok = true;
    bool answer_yes = false;
    std::optional<Error> tray_error;
    std::optional<Error> hotkey_error;
    HotkeyConfig installed;
    void (*callback)(bool) = nullptr;
    std::shared_ptr<SessionLab> lab = std::make_shared<SessionLab>();
};

bool has_record(const LogCapture& log, const std::string& record) {
    for (const auto& line : log.lines())
        if (line.size() > 22 && line.substr(22) == record) return true;
    return false;
}

Calls without(const Calls& calls, const std::string& prefix) {
    Calls out;
    for (const auto& c : calls)
        if (c.rfind(prefix, 0) != 0) out.push_back(c);
    return out;
}

TEST(App, FirstStartRunsTheLoopAndQuitsOnThePlatformSignal) {
    IsolatedConfigHome home;
    LogCapture log;
    AppBench bench;
    bench.quit_after = 2;
    App app = bench.make();
    ASSERT_TRUE(run(app));
    EXPECT_EQ(bench.passes, 3);
    EXPECT_EQ(bench.calls, (Calls{"register_overlay_class", "tray:created", "check_accessibility", "install_hotkey",
                                  "uninstall_hotkey", "destroy_overlay", "tray:removed"}))
        << "the lock file stays after a platform quit";
    EXPECT_EQ(bench.installed, HotkeyConfig{});
    EXPECT_EQ(bench.callback, &hotkey_callback);
    EXPECT_EQ(read_text(home.sotto_dir() / "config.toml"), default_config_template());
    EXPECT_TRUE(has_record(log, "INFO  sotto] Keyboard hook installed. Hotkey: ctrl+LCmd"));
    EXPECT_TRUE(has_record(log, "INFO  sotto] Platform quit signal received, shutting down"));
    EXPECT_FALSE(has_record(log, "WARN  sotto] API credentials not configured — open Settings to configure"));
}

TEST(App, MenuEventsAreHandledOnePerPassAndExitRemovesTheLock) {
    IsolatedConfigHome home;
    LogCapture log;
    AppBench bench;
    bench.menu = {"settings", "about", "settings", "exit", "settings"};
    App app = bench.make();
    ASSERT_TRUE(run(app));
    EXPECT_EQ(without(bench.calls, "tray:"),
              (Calls{"register_overlay_class", "check_accessibility", "install_hotkey", "open_settings@1",
                     "open_settings@3", "uninstall_hotkey", "destroy_overlay", "cleanup_lock"}));
    EXPECT_EQ(bench.passes, 4);
    EXPECT_EQ(bench.menu.size(), 1u);
    EXPECT_TRUE(has_record(log, "INFO  sotto] Exit requested from tray menu"));
}

TEST(App, QuittingWhileRecordingRestoresOutputStopsCaptureAndCancelsRecognition) {
    IsolatedConfigHome home;
    Config config;
    config.feedback.mute_system_audio = true;
    ASSERT_TRUE(config.save());
    LogCapture log;
    AppBench bench;
    bench.lab->add_script({hold(std::make_shared<Gate>()), final_text("不会粘贴"), finished()});
    bench.on_pass[1] = [&] { bench.callback(true); };  // the chord, inside the event pump
    bench.on_pass[3] = [&] { bench.menu.push_back("exit"); };
    App app = bench.make();
    ASSERT_TRUE(run(app));
    // 1 = Recording; the exit path first, then the slots (output restored, capture
    // stopped last), then the icon.
    EXPECT_EQ(bench.calls, (Calls{"register_overlay_class", "tray:created", "check_accessibility", "install_hotkey",
                                  "tray:1", "mute:on", "sound:start", "overlay:show", "capture:start",
                                  "uninstall_hotkey", "destroy_overlay", "cleanup_lock", "mute:off", "capture:stop",
                                  "tray:removed"}));
    const auto records = bench.lab->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].cancelled);
}

TEST(App, ADictationRunsThroughTheLoop) {
    IsolatedConfigHome home;
    LogCapture log;
    AppBench bench;
    bench.lab->add_script({read_to_end(), final_text("你好"), finished()});
    bench.on_pass[1] = [&] { bench.callback(true); };
    bench.on_pass[2] = [&] { bench.callback(false); };
    bench.on_pass[3] = [&] {
        // Keep pumping until the result has been handled, then quit.
        bench.quit_after = 1 << 30;
    };
    App app = bench.make();
    app.platform.process_events = [&, inner = app.platform.process_events] {
        const bool keep = inner();
        if (bench.passes > 3 && !SESSION_ACTIVE.load()) return false;
        return keep;
    };
    ASSERT_TRUE(run(app));
    EXPECT_EQ(without(bench.calls, "register_overlay_class"),
              (Calls{"tray:created", "check_accessibility", "install_hotkey", "tray:1", "sound:start", "overlay:show",
                     "capture:start", "tray:2", "overlay:hide", "sound:stop", "capture:stop", "paste:你好",
                     "notify:你好", "tray:0", "uninstall_hotkey", "destroy_overlay", "tray:removed"}));
}

// ---- the configuration-reset offer ------------------------------------------------------

TEST(App, AnUnparsableConfigurationIsResetOnlyWhenTheUserAgrees) {
    for (const bool agree : {true, false}) {
        SCOPED_TRACE(agree ? "是" : "否");
        IsolatedConfigHome home;
        const auto path = home.sotto_dir() / "config.toml";
        std::filesystem::create_directories(home.sotto_dir());
        {
            std::ofstream f(path);
            f << "[api]\nbackend = \n";
        }
        const auto failure = Config::load();
        ASSERT_FALSE(failure);
        const Error load_error = failure.error();

        LogCapture log;
        AppBench bench;
        bench.answer_yes = agree;
        bench.quit_after = 0;
        App app = bench.make();
        const Status result = run(app);

        ASSERT_EQ(bench.questions.size(), 1u);
        EXPECT_EQ(bench.questions[0], "配置文件解析失败：\n" + load_error.message() + "\n\n文件路径：" + path.string() +
                                          "\n\n是否恢复为默认配置？（当前配置将丢失）");
        EXPECT_TRUE(has_record(log, "WARN  sotto] Config load failed: " + load_error.full()));
        if (agree) {
            ASSERT_TRUE(result) << result.error().full();
            EXPECT_TRUE(has_record(log, "INFO  sotto] Config reset to defaults by user"));
            auto reloaded = Config::load();
            ASSERT_TRUE(reloaded);
            EXPECT_EQ(*reloaded, Config{});
            EXPECT_EQ(bench.calls[1], "register_overlay_class") << "start-up went on";
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), load_error);
            EXPECT_EQ(bench.calls, (Calls{"yes_no", "dialog:请手动修复配置文件后重新启动 Sotto。"}));
            EXPECT_EQ(read_text(path), "[api]\nbackend = \n") << "the file is left for the user to fix";
        }
    }
}

TEST(App, AResetThatCannotBeSavedEndsStartUp) {
    IsolatedConfigHome home;
    // A folder where the file should be: it can be neither read nor replaced.
    std::filesystem::create_directories(home.sotto_dir() / "config.toml" / "x");
    const auto failure = Config::load();
    ASSERT_FALSE(failure);
    const Status save_failure = Config{}.save();
    ASSERT_FALSE(save_failure);

    LogCapture log;
    AppBench bench;
    bench.answer_yes = true;
    App app = bench.make();
    const Status result = run(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure.error());
    EXPECT_EQ(bench.calls, (Calls{"yes_no", "dialog:无法保存默认配置：" + save_failure.error().message()}));
}

// ---- the process entry ------------------------------------------------------------------

TEST(App, MainReportsStartUpFailuresWithTheirMessageAndStatusOne) {
    struct Case {
        std::string name;
        std::function<void(AppBench&)> setup;
        std::string record;
    };
    const std::string hotkey_message =
        "无法创建全局键盘监听。\n\n请在 系统设置 → 隐私与安全性 → 辅助功能 中授权 Sotto。";
    const std::vector<Case> cases = {
        {"tray",
         [](AppBench& b) { b.tray_error = Error::with_cause("Failed to build tray icon", "no tray host"); },
         "ERROR sotto] Fatal error: Failed to build tray icon"},
        {"hotkey", [&](AppBench& b) { b.hotkey_error = Error::with_cause(hotkey_message, "XOpenDisplay failed"); },
         "ERROR sotto] Fatal error: 无法创建全局键盘监听。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedConfigHome home;
        LogCapture log;
        AppBench bench;
        c.setup(bench);
        App app = bench.make();
        EXPECT_EQ(app_main(app), 1);
        EXPECT_TRUE(has_record(log, "INFO  sotto] Sotto v0.1.0 starting"));
        EXPECT_TRUE(has_record(log, c.record)) << log.text();
        EXPECT_EQ(log.text().find("no tray host"), std::string::npos) << "the message alone, without causes";
        EXPECT_EQ(log.text().find("XOpenDisplay"), std::string::npos);
    }
}

TEST(App, MainEndsAtOnceWhenAnotherInstanceRunsAndReturnsZeroAfterQuitting) {
    IsolatedConfigHome home;
    {
        LogCapture log;
        AppBench bench;
        bench.singleton_ok = false;
        App app = bench.make();
        EXPECT_EQ(app_main(app), 0);
        EXPECT_EQ(bench.calls, Calls{"ensure_singleton"});
        EXPECT_EQ(log.text(), "");
    }
    {
        LogCapture log;
        AppBench bench;
        bench.quit_after = 0;
        App app = bench.make();
        EXPECT_EQ(app_main(app), 0);
        EXPECT_EQ(bench.calls[0], "ensure_singleton");
        EXPECT_EQ(bench.calls[1], "init_file_logger");
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0].substr(22), "INFO  sotto] Sotto v0.1.0 starting");
    }
}

TEST(App, MissingCredentialsOnlyWarnAtStartUp) {
    IsolatedConfigHome home;
    Config config;
    config.api.backend = "volcano";
    config.hotkey.modifiers = {};
    ASSERT_TRUE(config.save());
    LogCapture log;
    AppBench bench;
    bench.quit_after = 0;
    App app = bench.make();
    ASSERT_TRUE(run(app));
    EXPECT_TRUE(has_record(log, "WARN  sotto] API credentials not configured — open Settings to configure"));
    EXPECT_TRUE(has_record(log, "INFO  sotto] Keyboard hook installed. Hotkey: +LCmd"));
    EXPECT_EQ(without(bench.calls, "tray:"),
              (Calls{"register_overlay_class", "check_accessibility", "install_hotkey", "uninstall_hotkey",
                     "destroy_overlay"}));
}

TEST(App, HotkeyText) {
    EXPECT_EQ(hotkey_text(HotkeyConfig{}), "ctrl+LCmd");
    EXPECT_EQ(hotkey_text(HotkeyConfig{{}, "LCmd"}), "+LCmd");
    EXPECT_EQ(hotkey_text(HotkeyConfig{{"ctrl", "alt"}, "Space"}), "ctrl+alt+Space");
}

}  // namespace
}  // namespace sotto::test

#include "main/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "history/history.hpp"
#include "main/controller.hpp"
#include "main/flags.hpp"
#include "session/runtime.hpp"

namespace sotto {

namespace {

LogTarget logt("sotto");

constexpr auto kPassSleep = std::chrono::milliseconds(10);
// While no dictation runs the loop sleeps until an event arrives; this bounds the
// sleep in case one ever fails to wake it.
constexpr auto kIdleWaitBound = std::chrono::milliseconds(500);

// Whether the next passes have dictation work to do without any new event: a
// request not yet handled, a recording, or a session whose events are still due.
bool dictation_in_progress(const Controller& controller) {
    return SESSION_ACTIVE.load() || RECORDING_STARTED.load() || RECORDING_STOPPED.load() || controller.capturing() ||
           controller.has_event_receiver();
}

// Moves an unreadable configuration file aside, to config.toml.broken-<local time>
// beside it, so that resetting to the defaults keeps what the user had written.
// Nothing to keep when there is no file (a folder in its place stays where it is).
// A name taken already, by a reset in the same second, is never replaced.
Result<std::optional<std::filesystem::path>> keep_unreadable_config(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<std::filesystem::path>{};
        return Error::from_errno(fmt::format("Failed to examine config file: {}", path.string()), errno);
    }
    if (S_ISDIR(st.st_mode)) return std::optional<std::filesystem::path>{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = path.string() + ".broken-" + std::string(stamp, n);
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::filesystem::path aside = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return std::optional<std::filesystem::path>(std::move(aside));
        }
        if (errno != EEXIST) {
            return Error::from_errno(fmt::format("Failed to keep the unreadable config file as {}", aside.string()),
                                     errno);
        }
    }
    return Error::from_errno(fmt::format("Failed to keep the unreadable config file as {}.*", base), EEXIST);
}

// The start-up configuration, with the offer to reset an unreadable one.
Result<Config> load_startup_config(App& app) {
    Result<Config> loaded = Config::load();
    if (loaded) return loaded;
    Error error = loaded.take_error();
    logt->warn("Config load failed: {:#}", error);

    std::string path_text = "未知路径";
    if (auto path = config_path()) path_text = to_utf8_lossy(path->string());
    const std::string question = fmt::format(
        "配置文件解析失败：\n{}\n\n文件路径：{}\n\n是否恢复为默认配置？（当前配置将丢失）", error.message(), path_text);

    if (app.desktop.dialogs.show_yes_no_dialog(question)) {
        // What the user had written is kept beside the new file, not deleted.
        std::optional<std::filesystem::path> kept;
        const auto path = config_path();
        if (path) {
            auto aside = keep_unreadable_config(*path);
            if (!aside) {
                app.desktop.dialogs.show_error_dialog(fmt::format("无法保存默认配置：{}", aside.error().message()));
                return error;
            }
            kept = std::move(*aside);
        }
        Config defaults;
        if (Status saved = defaults.save(); !saved) {
            // Back where it was: a reset that did not happen changes nothing.
            if (kept) std::rename(kept->c_str(), path->c_str());
            app.desktop.dialogs.show_error_dialog(fmt::format("无法保存默认配置：{}", saved.error().message()));
            return error;
        }
        if (kept) logt->warn("Unreadable config file kept as {}", to_utf8_lossy(kept->string()));
        logt->info("Config reset to defaults by user");
        return defaults;
    }
    app.desktop.dialogs.show_error_dialog("请手动修复配置文件后重新启动 Sotto。");
    return error;
}

// The tray's "复制上次识别结果": the newest history entry on the clipboard again.
void copy_last_result(Desktop& desktop) {
    Result<std::vector<HistoryEntry>> history = load_history();
    if (!history) {
        desktop.dialogs.show_error_dialog(fmt::format("无法读取历史记录：{}", history.error().message()));
        return;
    }
    if (history->empty()) {
        desktop.notifier.show("Sotto 语音识别", "还没有识别结果。");
        return;
    }
    const std::string& text = history->back().text;
    if (Status copied = desktop.output.copy_text(text); !copied) {
        logt->error("Failed to copy the last result: {}", copied.error());
        desktop.dialogs.show_error_dialog(fmt::format("无法复制到剪贴板：{}", copied.error().message()));
        return;
    }
    logt->info("Last result copied to the clipboard");
    desktop.notifier.show("Sotto 语音识别", "已复制上次识别结果，可粘贴：" + text);
}

}  // namespace

std::string hotkey_text(const HotkeyConfig& hotkey) {
    return fmt::format("{}+{}", fmt::join(hotkey.modifiers, "+"), hotkey.key);
}

Status run(App& app) {
    Platform& platform = app.platform;

    // Configuration.
    Result<Config> loaded = load_startup_config(app);
    if (!loaded) return loaded.take_error();
    const Config config = std::move(loaded).value();
    if (!config.is_api_configured()) {
        logt->warn("API credentials not configured — open Settings to configure");
    }

    // Overlay class and menu-bar icon.
    app.desktop.overlay.register_class();
    Result<std::unique_ptr<TrayIcon>> tray_result = app.tray.create_tray();
    if (!tray_result) return tray_result.take_error();
    std::unique_ptr<TrayIcon> tray = std::move(tray_result).value();

    // The asynchronous runtime.
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>();
    } catch (const std::exception& e) {
        return Error::with_cause("Failed to build async runtime", e.what());
    }

    // Accessibility, hotkey.
    platform.check_accessibility();
    if (Status installed = app.hotkey.install(config.hotkey, &hotkey_callback); !installed) {
        return installed;
    }
    logt->info("Keyboard hook installed. Hotkey: {}", hotkey_text(config.hotkey));

    // The controller's slots, all empty.
    auto controller = std::make_unique<Controller>(app.desktop, *tray, app.audio, app.backends, *runtime);

    // Main loop.
    bool after_settings = false;
    for (;;) {
        if (!platform.process_events()) {
            logt->info("Platform quit signal received, shutting down");
            app.hotkey.uninstall();
            app.desktop.overlay.destroy();
            break;
        }
        // Keys pressed while the settings window was open reach the hotkey all at
        // once, in the window's own loop or in this pump.
        // The same after a dialog of the dictation: the release of the chord that
        // brought it comes with the next press, which must not stop at once.
        if (std::exchange(after_settings, false) || controller->take_dialog_shown()) {
            settle_requests_made_while_away(controller->capturing());
        }
        std::optional<std::string> menu = app.tray.try_recv_menu_event();
        if (menu) {
            if (*menu == "settings") {
                app.settings.open();
                settle_requests_made_while_away(controller->capturing());
                after_settings = true;
            } else if (*menu == "copy_last") {
                copy_last_result(app.desktop);
            } else if (*menu == "exit") {
                logt->info("Exit requested from tray menu");
                app.hotkey.uninstall();
                app.desktop.overlay.destroy();
                platform.cleanup_lock();
                break;
            }
        }
        controller->steps_before_sleep();
        // Idle, the loop sleeps until something happens; a dictation keeps the
        // 10 ms pass (level bar, duration limit, recognition events). After a menu
        // choice another may be queued behind it.
        if (dictation_in_progress(*controller) || menu) {
            platform.sleep(kPassSleep);
        } else {
            platform.wait_for_events(kIdleWaitBound);
        }
        controller->level_bar();
    }

    // Shutdown.
    controller->release_slots();
    runtime->shutdown();
    tray.reset();
    controller.reset();  // holds nothing any more; goes before the runtime it refers to
    runtime.reset();
    return {};
}

int app_main(App& app) {
    if (!app.platform.ensure_singleton()) return 0;
    app.platform.init_file_logger();
    logt->info("Sotto v{} starting", SOTTO_VERSION);
    // Only now, as the one instance: an earlier run killed while muted left that to us.
    app.desktop.mute.restore_after_unclean_exit();
    if (Status result = run(app); !result) {
        logt->error("Fatal error: {}", result.error());
        return 1;
    }
    return 0;
}

}  // namespace sotto

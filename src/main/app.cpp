#include "main/app.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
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
        Config defaults;
        if (Status saved = defaults.save(); !saved) {
            app.desktop.dialogs.show_error_dialog(fmt::format("无法保存默认配置：{}", saved.error().message()));
            return error;
        }
        logt->info("Config reset to defaults by user");
        return defaults;
    }
    app.desktop.dialogs.show_error_dialog("请手动修复配置文件后重新启动 Sotto。");
    return error;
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
    for (;;) {
        if (!platform.process_events()) {
            logt->info("Platform quit signal received, shutting down");
            app.hotkey.uninstall();
            app.desktop.overlay.destroy();
            break;
        }
        std::optional<std::string> menu = app.tray.try_recv_menu_event();
        if (menu) {
            if (*menu == "settings") {
                app.settings.open();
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
    if (Status result = run(app); !result) {
        logt->error("Fatal error: {}", result.error());
        return 1;
    }
    return 0;
}

}  // namespace sotto

#include "platform/platform/linux_platform.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QDialog>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <xcb/xcb.h>

#include "common/log.hpp"
#include "config/config.hpp"
#include "platform/keyboard_access.hpp"
#include "platform/platform/linux_event_wait.hpp"
#include "platform/platform/linux_lock.hpp"
#include "platform/platform/linux_private_folder.hpp"
#include "platform/platform/quit_signal.hpp"

extern char** environ;

namespace sotto::platform {

namespace {

LogTarget logt("sotto::platform");

// Qt's own texts (the file dialog's labels and buttons, the text fields' menus)
// in the language of ours, whatever the system's locale.
void install_qt_translations(QApplication& app) {
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral("qtbase_zh_CN"), dir)) {
        QCoreApplication::installTranslator(translator);
        return;
    }
    delete translator;
    logt->warn("Qt's Chinese translations are not in {}: its own dialogs show English", dir.toStdString());
}

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// Where the log goes when the configuration folder cannot take it: the user's
// state folder, else the private folder. Never the current folder, which may be
// anything (a project the user works in, a read-only mount, the root).
std::vector<std::filesystem::path> fallback_log_folders() {
    std::vector<std::filesystem::path> folders;
    if (auto state = absolute_env("XDG_STATE_HOME")) folders.push_back(*state / "sotto");
    else if (auto home = absolute_env("HOME")) folders.push_back(*home / ".local" / "state" / "sotto");
    folders.push_back(private_folder_path());
    return folders;
}

// Ends every dialog's own event loop (message boxes, file choosers, the settings
// window): a quit signal must reach the program while one is open, and the main
// loop, which looks at the flag, is suspended until it closes.
void close_open_dialogs() {
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog != nullptr && dialog->isVisible()) dialog->reject();
    }
}

}  // namespace

std::string keyboard_access_help_url() { return std::string(SOTTO_DOC_URL) + "#keyboard-access"; }

LinuxPlatform::LinuxPlatform() : LinuxPlatform(Options{}) {}

LinuxPlatform::LinuxPlatform(Options options) : options_(std::move(options)) {
    install_quit_signal_handlers();
    // Qt aborts when its X connection cannot be made; say why and end like a failed start.
    const QByteArray qpa = qgetenv("QT_QPA_PLATFORM");
    if ((qpa.isEmpty() || qpa.startsWith("xcb")) && !x_display_reachable()) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "Failed to open X display %s\n", display != nullptr ? display : "(DISPLAY not set)");
        std::exit(1);
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
    install_qt_translations(*app_);
    // After Qt, which installs a handler that exits.
    auto* x11 = app_->nativeInterface<QNativeInterface::QX11Application>();
    keep_running_on_lost_x_connections(x11 != nullptr ? x11->display() : nullptr);
    QApplication::setApplicationName(QStringLiteral("sotto"));
    // Dialogs come and go while no other window of ours is open: closing one must
    // not end the application (which would also end every later dialog at once).
    QApplication::setQuitOnLastWindowClosed(false);
    if (const int fd = quit_signal_fd(); fd >= 0) {
        quit_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(quit_notifier_.get(), &QSocketNotifier::activated, [fd] {
            char buf[64];
            while (::read(fd, buf, sizeof buf) > 0) {}
            if (quit_requested()) close_open_dialogs();
        });
    }
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    glib_dispatcher_ = dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib");
    if (!glib_dispatcher_) logt->debug("Qt's event dispatcher is not GLib's: the idle main loop polls");
}

LinuxPlatform::~LinuxPlatform() = default;

bool LinuxPlatform::ensure_singleton() {
    const std::filesystem::path path = lock_file_path();
    LockResult result = acquire_lock(path, ::getpid());
    switch (result.outcome) {
        case LockOutcome::Acquired: lock_ = std::make_unique<InstanceLock>(std::move(result.lock)); return true;
        case LockOutcome::OtherInstance: dialogs_.show_error_dialog("Sotto 已在运行中。"); return false;
        case LockOutcome::Failed: break;
    }
    // The log file is not open yet: standard error and a dialog are what the user sees.
    std::fprintf(stderr, "Single-instance check failed: %s\n", result.error->full().c_str());
    logt->error("Single-instance check failed: {:#}", *result.error);
    dialogs_.show_error_dialog(
        fmt::format("无法确认 Sotto 是否已在运行（锁文件 {} 无法使用）：\n{}", path.string(), result.error->full()));
    return false;
}

void LinuxPlatform::cleanup_lock() {
    if (lock_) lock_->remove();
}

void LinuxPlatform::init_file_logger() {
    Result<std::filesystem::path> dir = config_dir();
    std::optional<Error> failure;
    if (!dir) {
        failure = Error::wrap("Failed to open log file", dir.error());
    } else {
        const std::filesystem::path wanted = *dir / "sotto.log";
        Status opened = install_file_log(wanted);
        if (opened) return;
        failure = Error::with_cause(fmt::format("Failed to open log file {}", wanted.string()),
                                    opened.error().chain().back());
    }
    for (const std::filesystem::path& folder : fallback_log_folders()) {
        if (!ensure_private_folder(folder)) continue;
        const std::filesystem::path fallback = folder / "sotto.log";
        if (!install_file_log(fallback)) continue;
        logt->error("{:#}; logging to {}", *failure, fallback.string());
        dialogs_.show_error_dialog(
            fmt::format("无法在配置文件夹中写入日志：\n{}\n\n日志改为写入：{}", failure->full(), fallback.string()));
        return;
    }
    // Nowhere to log: what the user sees is all there is.
    std::fprintf(stderr, "%s\n", failure->full().c_str());
    std::fflush(stderr);
    dialogs_.show_error_dialog(fmt::format("无法打开日志文件：\n{}", failure->full()));
    std::exit(1);
}

bool LinuxPlatform::x_connection_lost() {
    if (x_lost_) return true;
    for (const auto& source : sources_) {
        if (source.lost && source.lost()) {
            logt->error("Connection to the X server lost (keyboard connection)");
            x_lost_ = true;
            return true;
        }
    }
    auto* x11 = app_->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return false;
    if (const int error = xcb_connection_has_error(x11->connection()); error != 0) {
        logt->error("Connection to the X server lost (xcb error {})", error);
        x_lost_ = true;
    }
    return x_lost_;
}

bool LinuxPlatform::process_events() {
    // Checked before Qt looks at its connection: Qt ends the process on a broken one.
    if (x_connection_lost()) return false;
    // The other connections first: when the X server has gone, the keyboard
    // connection says so before Qt, which ends the process on a broken connection,
    // reads from its own.
    for (const auto& source : sources_) source.dispatch();
    if (x_connection_lost()) return false;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    reap_children();
    return !quit_requested() && !x_connection_lost();
}

void LinuxPlatform::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void LinuxPlatform::wait_for_events(std::chrono::milliseconds bound) {
    if (!glib_dispatcher_) {
        // Nothing to sleep in: keep polling.
        sleep(std::min(bound, std::chrono::milliseconds(10)));
        return;
    }
    if (quit_requested()) return;
    std::vector<int> fds{quit_signal_fd()};
    for (const auto& source : sources_) {
        if (source.queued && source.queued()) return;
        if (source.fd) fds.push_back(source.fd());
    }
    // The X connection is read by Qt's own thread, which wakes the context when
    // events arrive; they are handled in the next pass, after its connection check.
    wait_for_main_context(fds, bound);
    // Emptied for the next wait; the flag stays raised.
    char buf[64];
    if (fds.front() >= 0) {
        while (::read(fds.front(), buf, sizeof buf) > 0) {}
    }
}

void LinuxPlatform::add_event_source(EventSource source) { sources_.push_back(std::move(source)); }

void LinuxPlatform::add_event_source(std::function<void()> source) {
    sources_.push_back(EventSource{std::move(source), {}, {}, {}});
}

KeyboardAccessProblem LinuxPlatform::keyboard_access_problem() const {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string_view(v != nullptr ? v : "");
    };
    if (is_wayland_session(env("WAYLAND_DISPLAY"), env("XDG_SESSION_TYPE"))) {
        return KeyboardAccessProblem::WaylandNeedsBinding;
    }
    if (options_.keyboard_probe ? options_.keyboard_probe() : keyboard_observable()) return KeyboardAccessProblem::Observable;
    return x_display_reachable() ? KeyboardAccessProblem::NoXInput2 : KeyboardAccessProblem::NoDisplay;
}

void LinuxPlatform::check_accessibility() {
    const KeyboardAccessProblem problem = keyboard_access_problem();
    const bool trusted = problem == KeyboardAccessProblem::Observable;
    if (trusted) return;
    logt->warn("Accessibility permission not granted");

    Result<Config> loaded = Config::load();
    const bool shown = loaded && loaded->general.accessibility_prompt_shown;
    if (!should_show_accessibility_prompt(trusted, shown)) return;

    if (dialogs_.show_accessibility_prompt(keyboard_access_message(problem))) open_keyboard_access_help();

    // An unreadable file is left as it is: writing the defaults over it would lose
    // the user's settings.
    if (!loaded) {
        logt->warn("Failed to persist accessibility_prompt_shown flag: {}", loaded.error());
        return;
    }
    Config config = std::move(loaded).value();
    config.general.accessibility_prompt_shown = true;
    if (Status saved = config.save(); !saved) {
        logt->warn("Failed to persist accessibility_prompt_shown flag: {}", saved.error());
    }
}

void LinuxPlatform::open_keyboard_access_help() {
    std::string program = "xdg-open";
    std::string url = keyboard_access_help_url();
    char* argv[] = {program.data(), url.data(), nullptr};
    pid_t child = -1;
    if (const int rc = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
        logt->warn("Failed to open {}: {}", url, std::generic_category().message(rc));
        return;
    }
    children_.push_back(child);  // not waited for; reaped by the event pump
}

void LinuxPlatform::reap_children() {
    std::erase_if(children_, [](pid_t child) {
        const pid_t r = ::waitpid(child, nullptr, WNOHANG);
        return r == child || (r < 0 && errno == ECHILD);
    });
}

}  // namespace sotto::platform

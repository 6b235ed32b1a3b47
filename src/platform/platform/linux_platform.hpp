#pragma once
// The program's place on an X11 desktop: the Qt application object, the
// single-instance lock, the main thread's event pump and the keyboard-access check.
//
// Construct it before any other desktop service (it creates the QApplication) and
// destroy it after them. Without an X display the process ends with status 1.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard_access.hpp"
#include "platform/platform.hpp"
#include "platform/platform/linux_dialogs.hpp"

class QApplication;
class QSocketNotifier;

namespace sotto::platform {

class InstanceLock;

// Whether the keyboard can be observed globally: an X display with XInput 2 can
// be opened.
bool keyboard_observable();

// Makes a lost X connection leave the process alone (Xlib ends it by default):
// for every connection, and for `display` (an Xlib Display*, Qt's own) also the
// per-connection exit that Xlib would otherwise take after the handler returns.
// Every other Xlib connection needs XSetIOErrorExitHandler of its own.
void keep_running_on_lost_x_connections(void* display);

// Whether the X display named by DISPLAY can be opened.
bool x_display_reachable();

// The documentation section on keyboard access, opened from the prompt.
std::string keyboard_access_help_url();

class LinuxPlatform final : public Platform {
public:
    struct Options {
        // Replaces keyboard_observable() (tests).
        std::function<bool()> keyboard_probe;
    };

    LinuxPlatform();
    explicit LinuxPlatform(Options options);
    ~LinuxPlatform() override;
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    // Takes the lock and holds it for the life of this object.
    bool ensure_singleton() override;
    // Removes the lock file and releases the lock.
    void cleanup_lock() override;
    // sotto.log in the configuration folder. When that folder cannot take it (no
    // such folder, not writable, a file in the way), the log goes to the state
    // folder or else the private folder and an error dialog says where; when no
    // folder can take it, "Failed to open log file: ..." on standard error, the
    // dialog, and the process ends with status 1.
    void init_file_logger() override;
    // Every event source, then Qt's pending events; never waits. False after
    // SIGTERM, SIGINT or SIGHUP, or once the connection to the X server is lost.
    // Such a signal also closes every open dialog, whose own event loop would
    // otherwise keep the main loop from seeing it.
    bool process_events() override;
    void sleep(std::chrono::milliseconds duration) override;
    // Sleeps in poll() on Qt's event sources, the quit signal and every event
    // source's descriptor.
    void wait_for_events(std::chrono::milliseconds bound) override;
    void check_accessibility() override;
    // What keeps the chord from reaching the program, if anything.
    KeyboardAccessProblem keyboard_access_problem() const;

    // Another source of main-thread events, for example a second X connection.
    struct EventSource {
        std::function<void()> dispatch;  // runs in every process_events()
        // The descriptor that becomes readable when events arrive (-1: none yet).
        std::function<int()> fd;
        // Whether events were already read from it and wait for dispatch().
        std::function<bool()> queued;
        // Whether its connection to the X server broke (a reason to quit).
        std::function<bool()> lost;
    };
    void add_event_source(EventSource source);
    // `source` runs in every process_events(); it never wakes wait_for_events().
    void add_event_source(std::function<void()> source);

    Dialogs& dialogs() { return dialogs_; }

private:
    bool x_connection_lost();
    void open_keyboard_access_help();
    void reap_children();

    Options options_;
    int argc_ = 1;
    char arg0_[6] = "sotto";
    char* argv_[2] = {arg0_, nullptr};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<QSocketNotifier> quit_notifier_;
    QtDialogs dialogs_;
    std::unique_ptr<InstanceLock> lock_;  // held from ensure_singleton() on
    std::vector<EventSource> sources_;
    bool glib_dispatcher_ = false;  // Qt's main-thread events are in GLib's default context
    std::vector<pid_t> children_;
    bool x_lost_ = false;
};

}  // namespace sotto::platform

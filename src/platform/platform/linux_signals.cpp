#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <atomic>

#include "platform/platform/quit_signal.hpp"

namespace sotto::platform {

namespace {

std::atomic<bool> QUIT_REQUESTED{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
// The self-pipe that wakes a main loop sleeping in poll(): written by the handler.
std::atomic<int> WAKE_READ{-1};
std::atomic<int> WAKE_WRITE{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

extern "C" void on_quit_signal(int) {
    QUIT_REQUESTED.store(true);
    if (const int fd = WAKE_WRITE.load(); fd >= 0) {
        // The handler may interrupt code that has yet to read errno, and write() can change it.
        const int saved = errno;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // full pipe: already awake
        errno = saved;
    }
}

}  // namespace

void install_quit_signal_handlers() {
    if (WAKE_READ.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            WAKE_READ.store(fds[0]);
            WAKE_WRITE.store(fds[1]);
        }
    }
    struct sigaction action {};
    action.sa_handler = &on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // The terminal or session that started us has gone: end as on SIGTERM (the
    // default would end the process at once, the output still muted).
    sigaction(SIGHUP, &action, nullptr);
}

bool quit_requested() { return QUIT_REQUESTED.load(); }

int quit_signal_fd() { return WAKE_READ.load(); }

}  // namespace sotto::platform

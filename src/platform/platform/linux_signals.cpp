#include <csignal>

#include <atomic>

#include "platform/platform/quit_signal.hpp"

namespace sotto::platform {

namespace {

std::atomic<bool> QUIT_REQUESTED{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_quit_signal(int) { QUIT_REQUESTED.store(true); }

}  // namespace

void install_quit_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = &on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool quit_requested() { return QUIT_REQUESTED.load(); }

}  // namespace sotto::platform

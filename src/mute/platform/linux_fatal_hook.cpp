#include "mute/platform/linux_fatal_hook.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "mute/mute_guard.hpp"

extern char** environ;

namespace sotto::mute::platform {

namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// How long a crashing process waits for pactl before the crash goes on.
constexpr int kRestoreWaitSteps = 300;  // x 10 ms
constexpr long kRestoreWaitStepNs = 10'000'000;

// The prepared command. Written only by prepare_fatal_restore() while PREV_STATE
// says "no live guard"; read by the hook only while it says otherwise.
struct RestoreCommand {
    std::string program;
    std::string sink = "@DEFAULT_SINK@";
    std::string state_file;  // removed once the restore has succeeded; empty: none
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    std::array<std::string, 2> value{"0", "1"};
    std::array<std::array<char*, 5>, 2> argv{};
};
RestoreCommand* g_command = nullptr;  // set once by install_fatal_hook(), never freed

std::array<struct sigaction, kFatalSignals.size()> g_previous{};
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_restored{false};
alignas(16) char g_alt_stack[64 * 1024];

std::string find_pactl() {
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::string dirs = path;
        std::size_t start = 0;
        while (start <= dirs.size()) {
            std::size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            if (end > start) {
                std::string candidate = dirs.substr(start, end - start) + "/pactl";
                if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            }
            start = end + 1;
        }
    }
    return "/usr/bin/pactl";
}

// True when the command ended in time and succeeded.
bool wait_bounded(pid_t pid) {
    for (int i = 0; i < kRestoreWaitSteps; ++i) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR) return false;
        struct timespec step {
            0, kRestoreWaitStepNs
        };
        ::nanosleep(&step, nullptr);
    }
    // Still running: it finishes on its own after we are gone; the state file
    // stays for the next start.
    return false;
}

std::size_t index_of(int sig) {
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        if (kFatalSignals[i] == sig) return i;
    }
    return 0;
}

void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
    const int saved_errno = errno;
    restore_after_fatal_error();
    const struct sigaction& prev = g_previous[index_of(sig)];
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, uctx);
    } else if (prev.sa_handler == SIG_IGN) {
        // Ignored before us: stay out of the way.
    } else if (prev.sa_handler == SIG_DFL || prev.sa_handler == nullptr) {
        // Back to the default action, then deliver the signal again: it is blocked
        // while we run and ends the process as soon as this handler returns (a
        // faulting instruction would fault again anyway).
        ::sigaction(sig, &prev, nullptr);
        ::raise(sig);
    } else {
        prev.sa_handler(sig);
    }
    errno = saved_errno;
}

[[noreturn]] void on_terminate() {
    restore_after_fatal_error();
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// Gives the installing thread a stack for the handler, so a stack overflow can
// still be handled there.
void ensure_alt_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    ss.ss_flags = 0;
    ::sigaltstack(&ss, nullptr);
}

}  // namespace

void prepare_fatal_restore(const std::string& sink, const std::filesystem::path& state_file) {
    if (g_command == nullptr) g_command = new RestoreCommand();
    RestoreCommand& c = *g_command;
    c.program = find_pactl();
    c.sink = sink;
    c.state_file = state_file.string();
    c.env_storage.clear();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind("LC_ALL=", 0) == 0) continue;
        c.env_storage.push_back(std::move(entry));
    }
    c.env_storage.emplace_back("LC_ALL=C");
    c.envp.clear();
    for (std::string& entry : c.env_storage) c.envp.push_back(entry.data());
    c.envp.push_back(nullptr);
    static char arg0[] = "pactl";
    static char arg1[] = "set-sink-mute";
    for (std::size_t i = 0; i < 2; ++i) c.argv[i] = {arg0, arg1, c.sink.data(), c.value[i].data(), nullptr};
}

void restore_after_fatal_error() noexcept {
    const std::uint8_t state = PREV_STATE.load();
    if (state != kPrevNotMuted && state != kPrevMuted) return;
    if (g_restored.exchange(true)) return;  // another thread is already at it
    const RestoreCommand* c = g_command;
    if (c == nullptr) return;

    const pid_t pid = ::_Fork();
    if (pid == 0) {
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
        }
        ::execve(c->program.c_str(), c->argv[state].data(), c->envp.data());
        ::_exit(127);
    }
    if (pid > 0 && wait_bounded(pid) && !c->state_file.empty()) ::unlink(c->state_file.c_str());
}

void install_fatal_hook() {
    if (g_command == nullptr) prepare_fatal_restore("@DEFAULT_SINK@", {});
    ensure_alt_stack();
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&sa.sa_mask);
        ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace sotto::mute::platform

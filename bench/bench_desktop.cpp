// The hotkey's cost per key event and the paste's overhead on X11.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "hotkey/keys.hpp"
#include "hotkey/platform/linux_x11.hpp"
#include "hotkey/tracker.hpp"
#include "output/paste.hpp"
#include "output/platform/linux_x11.hpp"

namespace {

void ignore_report(bool) {}

// One key event through the chord tracker, as the observer delivers it for every
// key the user types (a key that is not part of the chord, then the chord's keys).
void BM_HotkeyTrackerEvent(benchmark::State& state) {
    using namespace sotto::hotkey;
    sotto::HotkeyConfig config;
    configure(config, &ignore_report);
    std::uint16_t codes[] = {0x00, kKeyLeftControl, kKeyLeftCommand, 0x00};
    std::uint64_t flags[] = {0, kFlagControl, kFlagControl | kFlagCommand, kFlagControl | kFlagCommand};
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ & 3;
        event_callback(k == 0 || k == 3 ? EventType::KeyDown : EventType::FlagsChanged, codes[k], flags[k]);
        if (k == 3) event_callback(EventType::FlagsChanged, kKeyLeftControl, 0);
    }
    reset_state();
}
BENCHMARK(BM_HotkeyTrackerEvent);

// A private Xvfb when the benchmark runs without a display.
class BenchDisplay {
public:
    BenchDisplay() {
        if (std::getenv("DISPLAY") != nullptr) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // Xvfb writes the display number and a line feed once it accepts clients.
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        if (!number.empty()) {
            ::setenv("DISPLAY", (":" + number).c_str(), 1);
            started_ = true;
        }
    }
    ~BenchDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (started_) ::unsetenv("DISPLAY");
    }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

// From the call of paste_text to the paste keystroke reaching the X server's
// event stream, less the fixed pause before the keystroke: the cost of taking the
// clipboard, finding the focused window and posting the keys (goal: under 5 ms).
void BM_PasteCallToKeystroke(benchmark::State& state) {
    BenchDisplay display;
    sotto::hotkey::X11Hotkey observer;
    if (!observer.install(sotto::HotkeyConfig{}, nullptr)) {
        state.SkipWithError(
            ("no X display with XInput 2 at " + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(none)"))
                .c_str());
        return;
    }
    sotto::hotkey::uninstall();
    sotto::output::X11TextOutput out;
    for (auto _ : state) {
        observer.dispatch_pending();
        const std::uint64_t before = observer.events_seen();
        const auto start = std::chrono::steady_clock::now();
        std::thread paste([&] { (void)out.paste_text("benchmark text", false); });
        while (observer.events_seen() == before) {
            observer.dispatch_pending();
            std::this_thread::yield();
        }
        const auto seen = std::chrono::steady_clock::now();
        paste.join();
        const auto overhead = seen - start - sotto::output::kPauseBeforeKeystroke;
        state.SetIterationTime(std::chrono::duration<double>(overhead).count());
    }
    sotto::hotkey::reset_state();
}
BENCHMARK(BM_PasteCallToKeystroke)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

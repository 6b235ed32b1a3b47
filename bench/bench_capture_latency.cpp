// Chord press to the first audio chunk, against a private PulseAudio server whose
// microphone is a 16 kHz mono null sink's monitor (as in the capture tests).
//
// The press time is taken where the hotkey callback runs (the main thread, in
// the pass that starts the recording); the capture is then started exactly as a
// dictation starts it, and the first chunk is timed when it reaches the chunk
// channel's receiver. Each press records for a short while before the release,
// like a short dictation.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern "C" char** environ;

// Starts `argv` in its own process group, its output to `out_fd` (or nowhere).
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename Pred>
bool wait_until(Pred done, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// The private server: a null sink "speaker" and a null sink "micfeed" whose
// monitor is the default source, kept running by a low-latency reader (an idle
// null-sink monitor otherwise starts delivering seconds late).
class BenchPulse {
public:
    BenchPulse() {
        char tmpl[] = "/tmp/sotto-bench-pulse-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        fs::create_directories(dir_ / "xdg");
        fs::permissions(dir_ / "xdg", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(dir_ / "home");
        {
            std::ofstream pa(dir_ / "test.pa");
            pa << "load-module module-native-protocol-unix socket=" << (dir_ / "pulse.sock").string()
               << " auth-anonymous=1\n"
               << "load-module module-null-sink sink_name=speaker\n"
               << "set-default-sink speaker\n"
               << "load-module module-null-sink sink_name=micfeed rate=16000 channels=1 format=s16le\n"
               << "set-default-source micfeed.monitor\n";
        }
        set_env("PULSE_SERVER", "unix:" + (dir_ / "pulse.sock").string());
        set_env("XDG_RUNTIME_DIR", (dir_ / "xdg").string());
        set_env("HOME", (dir_ / "home").string());
        server_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (dir_ / "test.pa").string(),
                         "--use-pid-file=no", "--log-target=stderr"});
        if (server_ < 0) return;
        ready_ = wait_until([] { return run({"pactl", "info"}) == 0; }, 20s);
        if (!ready_) return;
        // The reader's output is drained here; its first bytes show that the
        // monitor delivers, so the first press is not timed against the idle
        // monitor's late start.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        keepalive_ = spawn({"parec", "--latency-msec=10", "-d", "micfeed.monitor"}, fds[1]);
        ::close(fds[1]);
        std::promise<void> flowing;
        auto flows = flowing.get_future();
        drain_ = std::thread([fd = fds[0], flowing = std::move(flowing)]() mutable {
            char buf[4096];
            bool first = true;
            while (::read(fd, buf, sizeof buf) > 0) {
                if (first) flowing.set_value();
                first = false;
            }
            if (first) flowing.set_value();
            ::close(fd);
        });
        ready_ = flows.wait_for(20s) == std::future_status::ready;
    }
    ~BenchPulse() {
        for (pid_t p : {keepalive_, server_}) {
            if (p <= 0) continue;
            ::kill(-p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
        if (drain_.joinable()) drain_.join();
        if (!dir_.empty()) fs::remove_all(dir_);
        for (const auto& [name, value] : saved_env_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    BenchPulse(const BenchPulse&) = delete;
    BenchPulse& operator=(const BenchPulse&) = delete;

    bool ready() const { return ready_; }

private:
    void set_env(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_env_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    fs::path dir_;
    pid_t server_ = -1;
    pid_t keepalive_ = -1;
    std::thread drain_;
    bool ready_ = false;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

// 20 presses, each recording 200 ms. Counters in milliseconds: the median and
// the largest press-to-first-chunk time, the first press of the process alone
// (it connects to the audio server), and the start call alone (median).
static void BM_ChordPressToFirstAudioChunk(benchmark::State& state) {
    BenchPulse pulse;
    if (!pulse.ready()) {
        state.SkipWithError("no private PulseAudio server");
        return;
    }
    constexpr int kPresses = 20;
    for (auto _ : state) {
        std::vector<double> first_chunk_ms;
        std::vector<double> start_ms;
        for (int i = 0; i < kPresses; ++i) {
            const auto pressed = Clock::now();  // where the hotkey callback runs
            auto [tx, rx] = sotto::make_chunk_channel();
            auto handle = sotto::audio::start_capture(16000, std::move(tx));
            const auto started = Clock::now();
            if (!handle) {
                state.SkipWithError("capture did not start");
                return;
            }
            std::optional<Clock::time_point> first;
            if (!wait_until(
                    [&] {
                        if (!rx.try_recv()) return false;
                        first = Clock::now();
                        return true;
                    },
                    10s)) {
                state.SkipWithError("no audio within 10 s");
                return;
            }
            first_chunk_ms.push_back(std::chrono::duration<double, std::milli>(*first - pressed).count());
            start_ms.push_back(std::chrono::duration<double, std::milli>(started - pressed).count());
            // A short dictation, then the release.
            const auto until = pressed + 200ms;
            while (Clock::now() < until) {
                while (rx.try_recv()) {}
                std::this_thread::sleep_for(5ms);
            }
            { auto released = std::move(*handle); }
        }
        state.counters["first_press_ms"] = first_chunk_ms.front();
        state.counters["first_start_call_ms"] = start_ms.front();
        state.counters["median_ms"] = median(first_chunk_ms);
        state.counters["max_ms"] = *std::max_element(first_chunk_ms.begin(), first_chunk_ms.end());
        state.counters["start_call_median_ms"] = median(start_ms);
    }
}
BENCHMARK(BM_ChordPressToFirstAudioChunk)->Iterations(1)->Unit(benchmark::kMillisecond);

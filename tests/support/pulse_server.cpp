#include "pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

extern char** environ;

namespace sotto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reaps `pid` if it has exited; true once it is gone.
bool reap(pid_t pid, int* status = nullptr) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        if (status != nullptr) *status = st;
        return true;
    }
    return r < 0 && errno == ECHILD;
}

bool wait_exit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (reap(pid, status)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return reap(pid, status);
}

}  // namespace

void stop_process_group(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    if (wait_exit(pid, grace)) {
        ::kill(-pid, SIGKILL);  // anything the leader left behind in its group
        return;
    }
    ::kill(-pid, SIGKILL);
    wait_exit(pid, 5s);
}

PulseServer::PulseServer() {
    const fs::path d = dir_.path();
    fs::create_directories(d / "xdg");
    fs::permissions(d / "xdg", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(d / "home");
    {
        std::ofstream pa(d / "test.pa");
        pa << "load-module module-native-protocol-unix socket=" << (d / "pulse.sock").string() << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=speaker\n"
           << "set-default-sink speaker\n";
    }
    server_pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (d / "test.pa").string(),
                         "--use-pid-file=no", "--log-target=file:" + (d / "pulse.log").string()},
                        d / "pulse.out");
    if (server_pid_ < 0) {
        failure_ = "cannot start pulseaudio";
        return;
    }
    const bool ready = wait_until(
        [&] {
            if (reap(server_pid_)) return true;  // exited: give up below
            return run({"pactl", "info"}, 2s).exit_code == 0;
        },
        10s);
    if (!ready || reap(server_pid_)) failure_ = "pulseaudio did not come up:\n" + log();
}

PulseServer::~PulseServer() { stop_all(); }

void PulseServer::stop_all() {
    for (pid_t p : helpers_) stop_process_group(p, 2s);
    helpers_.clear();
    if (server_pid_ > 0) stop_process_group(server_pid_, 5s);
    server_pid_ = -1;
}

void PulseServer::kill_server() {
    if (server_pid_ <= 0) return;
    ::kill(-server_pid_, SIGKILL);
    wait_exit(server_pid_, 5s);
    server_pid_ = -1;
}

std::string PulseServer::address() const { return "unix:" + (dir_.path() / "pulse.sock").string(); }

std::string PulseServer::log() const { return read_text(dir_.path() / "pulse.log"); }

std::map<std::string, std::string> PulseServer::env() const {
    return {{"PULSE_SERVER", address()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "xdg").string()},
            {"HOME", (dir_.path() / "home").string()},
            {"LC_ALL", "C"}};
}

pid_t PulseServer::spawn(const std::vector<std::string>& argv, const fs::path& out) {
    auto overrides = env();
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        const auto name = kv.substr(0, kv.find('='));
        if (overrides.count(name) == 0) env_strings.push_back(std::move(kv));
    }
    for (const auto& [k, v] : overrides) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string err_path = out == "/dev/null" ? out.string() : out.string() + ".err";
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, so children go with it
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

CommandResult PulseServer::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    const fs::path out = dir_.path() / ("cmd" + std::to_string(seq_++) + ".out");
    CommandResult r;
    const pid_t pid = spawn(argv, out);
    if (pid < 0) return r;
    int status = 0;
    if (!wait_exit(pid, timeout, &status)) {
        stop_process_group(pid, 500ms);
        return r;
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = read_text(out);
    return r;
}

CommandResult PulseServer::pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 10s);
}

std::optional<std::uint32_t> PulseServer::add_microphone(const std::string& name, const std::string& description,
                                                         std::uint32_t rate, int channels, const std::string& format) {
    auto r = pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate),
                    "channels=" + std::to_string(channels), "format=" + format,
                    "sink_properties=device.description=" + description});
    if (r.exit_code != 0) return std::nullopt;
    std::uint32_t index = 0;
    try {
        index = static_cast<std::uint32_t>(std::stoul(r.out));
    } catch (...) {
        return std::nullopt;
    }
    if (pactl({"set-default-source", name + ".monitor"}).exit_code != 0) return std::nullopt;
    // An idle null-sink monitor starts delivering late; a reader keeps it running.
    const pid_t keep = spawn({"parec", "--latency-msec=10", "-d", name + ".monitor"}, "/dev/null");
    if (keep > 0) helpers_.push_back(keep);
    return index;
}

std::optional<fs::path> PulseServer::make_speech(const std::string& text) {
    const fs::path wav = dir_.path() / ("speech" + std::to_string(seq_++) + ".wav");
    if (run({"espeak-ng", "-w", wav.string(), text}, 30s).exit_code != 0) return std::nullopt;
    return wav;
}

bool PulseServer::play(const fs::path& wav, const std::string& device) {
    const pid_t pid =
        spawn({"paplay", "--device=" + device, "--latency-msec=20", wav.string()}, dir_.path() / "paplay.out");
    if (pid < 0) return false;
    helpers_.push_back(pid);
    return true;
}

}  // namespace sotto::test

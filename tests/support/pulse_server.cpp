#include "support/pulse_server.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>

namespace sotto::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The descriptor stays local until listen succeeds. After a failed step fd_ is still -1, so ok()
// is false and PULSE_SERVER is left alone.
SilentPulseServer::SilentPulseServer(bool point_clients_here) {
    const auto path = dir_.path() / "silent.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The kernel completes connections into the backlog without an accept, which is what makes a
    // client see a server that is there but mute.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    if (point_clients_here) env_.emplace("PULSE_SERVER", address());
}

SilentPulseServer::~SilentPulseServer() {
    close();
    env_.reset();
}

// A second call does nothing because fd_ is -1 by then, so a test may close early and still run
// the destructor. PULSE_SERVER keeps naming the dead address until destruction.
void SilentPulseServer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// In tab-separated `pactl list short` output: field `want` of the first line whose
// field `key` equals `value`.
std::optional<std::string> field_where(const std::string& out, std::size_t key, const std::string& value,
                                       std::size_t want) {
    for (const auto& line : split_lines(out)) {
        std::vector<std::string> fields;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) {
            fields.push_back(line.substr(at, tab - at));
        }
        // What follows the last tab is a field too; a line without tabs gives one field.
        fields.push_back(line.substr(at));
        // Lines too short for either index are skipped, which keeps both lookups in range.
        if (fields.size() > std::max(key, want) && fields[key] == value) return fields[want];
    }
    return std::nullopt;
}

}  // namespace

PulseServer::PulseServer() {
    const fs::path d = dir_.path();
    fs::create_directories(d / "xdg");
    // A runtime directory has to be accessible to its owner alone, whatever the umask gave.
    fs::permissions(d / "xdg", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(d / "home");
    {
        // The enclosing block closes, and so flushes, the script before the server reads it.
        std::ofstream pa(d / "test.pa");
        pa << "load-module module-native-protocol-unix socket=" << (d / "pulse.sock").string() << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=speaker\n"
           << "set-default-sink speaker\n";
    }
    // -n keeps the default startup script out, so test.pa alone decides what is loaded. An idle
    // time of -1 stops the server from exiting while no client is connected.
    server_ = ChildProcess({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", (d / "test.pa").string(),
                            "--use-pid-file=no", "--log-target=file:" + (d / "pulse.log").string()},
                           options(d / "pulse.out"));
    if (!server_.started()) {
        failure_ = server_.start_error();
        return;
    }
    const bool ready = wait_until(
        [&] {
            if (!server_.running()) return true;  // exited: give up below
            return run({"pactl", "info"}, 2s).exit_code == 0;
        },
        10s);
    // The wait also ends with true when the process has exited, hence the second running() check.
    if (!ready || !server_.running()) failure_ = "pulseaudio did not come up:\n" + log();
}

PulseServer::~PulseServer() {
    for (auto& p : helpers_) p.stop(2s);
    server_.stop(5s);
}

// SIGKILL cannot be caught, so clients get no orderly goodbye. Helpers stay in the list until the
// destructor.
void PulseServer::kill_server() {
    server_.signal(SIGKILL);
    server_.stop();
}

std::string PulseServer::address() const { return "unix:" + (dir_.path() / "pulse.sock").string(); }

std::string PulseServer::log() const { return read_text(dir_.path() / "pulse.log"); }

ProcessOptions PulseServer::options(fs::path log) const {
    return {.env = {{"PULSE_SERVER", address()},
                    {"XDG_RUNTIME_DIR", (dir_.path() / "xdg").string()},
                    {"HOME", (dir_.path() / "home").string()},
                    {"LC_ALL", "C"}},
            .own_group = true,
            .log = std::move(log)};
}

ProcessResult PulseServer::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    auto o = options();
    o.log.clear();  // keep the output
    return run_process(argv, timeout, std::move(o));
}

ProcessResult PulseServer::pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, 10s);
}

// Nothing is rolled back on failure: after nullopt the module may still be loaded and the reader
// may still be running.
std::optional<std::uint32_t> PulseServer::add_microphone(const std::string& name, const std::string& description,
                                                         std::uint32_t rate, int channels, const std::string& format) {
    auto r = pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate),
                    "channels=" + std::to_string(channels), "format=" + format,
                    "sink_properties=device.description=" + description});
    if (r.exit_code != 0) return std::nullopt;
    std::uint32_t index = 0;
    try {
        // pactl prints the new module's index, e.g. "23" and a line feed; stoul stops at the line
        // feed and gives 23. Output without a number throws and ends as nullopt.
        index = static_cast<std::uint32_t>(std::stoul(r.out));
    } catch (...) {
        return std::nullopt;
    }
    if (pactl({"set-default-source", name + ".monitor"}).exit_code != 0) return std::nullopt;
    // An idle null-sink monitor starts delivering late; a reader keeps it running.
    helpers_.emplace_back(std::vector<std::string>{"parec", "--latency-msec=10", "-d", name + ".monitor"}, options());
    // A null sink renders in blocks of its requested latency, two seconds while
    // nobody asks for less, and a new reader's request only counts from the next
    // block: the first audio would come up to two seconds late. Once the reader is
    // connected, a suspend and resume starts the sink's clock again at the short
    // latency.
    const auto monitor = field_where(pactl({"list", "short", "sources"}).out, 1, name + ".monitor", 0);
    const bool reading = monitor && wait_until(
                                        [&] {
                                            const auto out = pactl({"list", "short", "source-outputs"}).out;
                                            // Field 1 of a source output is the index of the
                                            // source it reads. With monitor "2", a line starting
                                            // "0", tab, "2" shows the reader is connected; the
                                            // returned field itself is not used.
                                            return field_where(out, 1, *monitor, 1).has_value();
                                        },
                                        10s);
    if (!reading) return std::nullopt;
    if (pactl({"suspend-sink", name, "1"}).exit_code != 0 || pactl({"suspend-sink", name, "0"}).exit_code != 0) {
        return std::nullopt;
    }
    return index;
}

std::optional<fs::path> PulseServer::make_speech(const std::string& text) {
    // The counter gives speech0.wav, speech1.wav and so on, so a new text does not overwrite a
    // file still being played. It advances on failure too.
    const fs::path wav = dir_.path() / ("speech" + std::to_string(seq_++) + ".wav");
    if (run({"espeak-ng", "-w", wav.string(), text}, 30s).exit_code != 0) return std::nullopt;
    return wav;
}

bool PulseServer::play(const fs::path& wav, const std::string& device) {
    helpers_.emplace_back(std::vector<std::string>{"paplay", "--device=" + device, "--latency-msec=20", wav.string()},
                          options(dir_.path() / "paplay.out"));
    // True means paplay was launched, not that it found the device or finished.
    return helpers_.back().started();
}

// paplay ends when the server has played the stream out. (Waiting for the list
// of playing streams to be empty instead raced with the stream's creation: on a
// loaded machine the list was still empty when first asked.)
bool PulseServer::play_to_end(const fs::path& wav, const std::string& device, std::chrono::milliseconds timeout) {
    return run({"paplay", "--device=" + device, "--latency-msec=20", wav.string()}, timeout).exit_code == 0;
}

}  // namespace sotto::test

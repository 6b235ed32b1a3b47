#include "peers/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace sotto::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> c_argv(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Waits for `pid` at most `timeout`; true when it was reaped (status in *status).
bool wait_bounded(pid_t pid, std::chrono::milliseconds timeout, int* status) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void terminate(pid_t pid) {
    int status = 0;
    kill(pid, SIGTERM);
    if (!wait_bounded(pid, std::chrono::seconds(3), &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

}  // namespace

std::filesystem::path peers_dir() { return std::filesystem::path(SOTTO_SOURCE_DIR) / "tests" / "peers"; }

std::unique_ptr<PeerProcess> PeerProcess::start(const std::string& script, const std::vector<std::string>& args,
                                                std::string* error, std::chrono::milliseconds timeout) {
    auto set_error = [&](std::string e) {
        if (error) *error = std::move(e);
    };
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        set_error("pipe failed");
        return nullptr;
    }
    std::vector<std::string> argv{"/usr/bin/python3", (peers_dir() / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto cargv = c_argv(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        set_error(std::string("spawn failed: ") + std::strerror(rc));
        return nullptr;
    }
    std::unique_ptr<PeerProcess> peer(new PeerProcess);
    peer->pid_ = pid;

    std::string buffer;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        const auto pos = buffer.find("PORT ");
        const auto eol = buffer.find('\n', pos == std::string::npos ? 0 : pos);
        if (pos != std::string::npos && eol != std::string::npos) {
            peer->port_ = std::stoi(buffer.substr(pos + 5, eol - pos - 5));
            break;
        }
    }
    close(fds[0]);
    if (peer->port_ == 0) {
        set_error("peer did not report its port: " + buffer);
        return nullptr;  // the destructor stops it
    }
    return peer;
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
    if (pid_ > 0) terminate(pid_);
    pid_ = -1;
}

SelfhostPeer::SelfhostPeer(const std::string& behaviour, const std::vector<std::string>& extra_args) {
    static std::atomic<int> seq{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("sotto-peer-" + std::to_string(getpid()) + "-" + std::to_string(seq.fetch_add(1)));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> args{"--behaviour", behaviour,
                                  "--record",    (dir_ / "record.jsonl").string(),
                                  "--audio-out", (dir_ / "audio.raw").string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process_ = PeerProcess::start("selfhost_peer.py", args, &error_);
}

SelfhostPeer::~SelfhostPeer() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string SelfhostPeer::url(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(port()) + "/asr";
}

std::filesystem::path SelfhostPeer::record_file() const { return dir_ / "record.jsonl"; }

namespace {
std::vector<nlohmann::json> read_records(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}
}  // namespace

std::vector<std::string> SelfhostPeer::texts_received() const {
    std::vector<std::string> out;
    for (const auto& r : read_records(record_file())) {
        if (r["event"] == "text") out.push_back(r["data"]);
    }
    return out;
}

std::vector<std::size_t> SelfhostPeer::audio_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : read_records(record_file())) {
        if (r["event"] == "binary") out.push_back(r["size"]);
    }
    return out;
}

int SelfhostPeer::connections() const {
    int n = 0;
    for (const auto& r : read_records(record_file())) n += r["event"] == "connect";
    return n;
}

std::optional<int> SelfhostPeer::close_code() const {
    for (const auto& r : read_records(record_file())) {
        if (r["event"] == "closed" && r["code"].is_number()) return r["code"].get<int>();
    }
    return std::nullopt;
}

std::string SelfhostPeer::audio() const {
    std::ifstream in(dir_ / "audio.raw", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int unused_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool make_self_signed_cert(const std::filesystem::path& dir, const std::string& stem, const std::string& cn,
                           const std::string& alt_names) {
    const auto cert = dir / (stem + ".pem");
    const auto r = run_command(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + cn,
         "-addext", "subjectAltName=" + alt_names, "-keyout", (dir / (stem + ".key")).string(), "-out", cert.string()},
        {}, std::chrono::seconds(30));
    return r.exit_code == 0 && std::filesystem::exists(cert);
}

ProcessResult run_command(const std::vector<std::string>& argv_in, const std::map<std::string, std::string>& env,
                          std::chrono::milliseconds timeout) {
    ProcessResult result;
    int out_fds[2];
    int err_fds[2];
    if (pipe2(out_fds, O_CLOEXEC) != 0) return result;
    if (pipe2(err_fds, O_CLOEXEC) != 0) {
        close(out_fds[0]);
        close(out_fds[1]);
        return result;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto name = kv.substr(0, kv.find('='));
        if (env.count(name) == 0) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    auto argv = argv_in;
    auto cargv = c_argv(argv);
    auto cenv = c_argv(envs);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out_fds[1]);
    close(err_fds[1]);
    if (rc != 0) {
        close(out_fds[0]);
        close(err_fds[0]);
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }
    const auto deadline = start + timeout;
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p[2] = {{out_open ? out_fds[0] : -1, POLLIN, 0}, {err_open ? err_fds[0] : -1, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = read(p[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    close(out_fds[0]);
    close(err_fds[0]);
    int status = 0;
    if (!wait_bounded(pid, std::chrono::seconds(5), &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.timed_out = true;
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    result.exit_code = (!result.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, eol - pos));
        pos = eol + 1;
    }
    return lines;
}

}  // namespace sotto::test

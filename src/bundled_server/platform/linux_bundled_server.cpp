// The bundled server as a child process: started from an argument list, bound to
// loopback, its output read by one thread until it ends, stopped with the program.
// The kernel sends it SIGTERM when the program dies without stopping it
// (PR_SET_PDEATHSIG), so it never outlives us.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bundled_server/bundled_server.hpp"
#include "common/log.hpp"

namespace sotto {

namespace {

LogTarget logt("sotto::bundled_server");

// Whether something accepts TCP connections at the address (loopback: answers at once).
bool answers(const LoopbackAddress& address) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(found);
    return ok;
}

constexpr char kListening[] = "sotto-server listening on ";

}  // namespace

std::filesystem::path bundled_server_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "sotto-server";
    return self.parent_path() / "sotto-server";
}

struct BundledServer::Impl {
    std::filesystem::path exe;
    std::atomic<State> state{State::NotStarted};
    pid_t pid = -1;
    std::thread reader;
    std::mutex mutex;  // guards `reaped`
    bool reaped = false;

    void read_output(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                if (line.rfind(kListening, 0) == 0) {
                    logt->info("Bundled recognition server is ready at {}", line.substr(sizeof kListening - 1));
                    state.store(State::Ready);
                } else {
                    logt->debug("sotto-server: {}", line);
                }
            }
        }
        close(fd);
        // The server ended (or closed its output): reap it. `pid` does not change
        // while this thread runs.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (state.load() != State::NotStarted) {
            if (WIFEXITED(status)) {
                logt->warn("Bundled recognition server exited with status {}", WEXITSTATUS(status));
            } else if (WIFSIGNALED(status)) {
                logt->warn("Bundled recognition server ended by signal {}", WTERMSIG(status));
            }
            state.store(State::Failed);
        }
        std::lock_guard lock(mutex);
        reaped = true;
    }
};

BundledServer::BundledServer(std::filesystem::path server_exe) : impl_(std::make_unique<Impl>()) {
    impl_->exe = std::move(server_exe);
}

BundledServer::~BundledServer() { stop(); }

BundledServer::State BundledServer::state() const { return impl_->state.load(); }

void BundledServer::ensure_started(const LoopbackAddress& address) {
    Impl& i = *impl_;
    const State current = i.state.load();
    if (current == State::Starting || current == State::Ready) return;
    if (i.reader.joinable()) i.reader.join();  // a previous server that ended

    if (answers(address)) {
        if (current != State::External) {
            logt->info("A recognition server already answers at {}:{}; not starting the bundled one", address.host,
                       address.port);
        }
        i.state.store(State::External);
        return;
    }
    if (access(i.exe.c_str(), X_OK) != 0) {
        logt->error("Cannot start the bundled recognition server: {} is missing", i.exe.string());
        i.state.store(State::Failed);
        return;
    }

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        logt->error("Cannot start the bundled recognition server: {}", std::strerror(errno));
        i.state.store(State::Failed);
        return;
    }
    // Everything the child needs is prepared before fork: it only makes
    // async-signal-safe calls until exec.
    // PocketSphinx until the program can show a Whisper model's download and load.
    std::vector<std::string> args = {
        i.exe.string(), "--engine", "pocketsphinx", "--host", address.host, "--port", std::to_string(address.port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the program died before the line above
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        logt->error("Cannot start the bundled recognition server: {}", std::strerror(errno));
        i.state.store(State::Failed);
        return;
    }
    {
        std::lock_guard lock(i.mutex);
        i.pid = pid;
        i.reaped = false;
    }
    i.state.store(State::Starting);
    logt->info("Nothing answers at {}:{}: starting the bundled recognition server {} (pid {})", address.host,
               address.port, i.exe.string(), pid);
    i.reader = std::thread([&i, fd = fds[0]] { i.read_output(fd); });
}

void BundledServer::stop() {
    Impl& i = *impl_;
    pid_t pid;
    {
        std::lock_guard lock(i.mutex);
        pid = i.reaped ? -1 : i.pid;
    }
    if (pid > 0 && i.state.load() != State::NotStarted) {
        i.state.store(State::NotStarted);  // what follows is our own doing, not a failure
        kill(pid, SIGTERM);
        // The reader reaps the server when its output closes; bound the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        for (;;) {
            {
                std::lock_guard lock(i.mutex);
                if (i.reaped) break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        logt->info("Bundled recognition server stopped");
    }
    if (i.reader.joinable()) i.reader.join();
    i.state.store(State::NotStarted);
}

}  // namespace sotto

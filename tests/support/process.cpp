/*
 * Starts child processes with posix_spawn, collects their output and ends them within bounded
 * waits. With no log file, a pump thread moves both pipes into strings under a mutex and signals a
 * condition variable, on which wait_for_line sleeps. The exit is collected in one place, reap,
 * which also kills the rest of an own group and finishes the pump, so output is settled once a
 * status is known. run_process wraps this for commands that run to their end. The remaining
 * helpers split text and examine or reserve TCP sockets.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <filesystem>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace sotto::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The result points into the strings of v, so v must stay alive and unchanged while it is used.
// The closing null ends the list, as exec-style calls require.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environment(const ProcessOptions& options) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // "A=b=c" gives the name "A"; an entry without '=' counts as a name as a whole.
        const auto name = entry.substr(0, entry.find('='));
        if (options.env.count(name) != 0) continue;
        if (std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end()) continue;
        out.push_back(std::move(entry));
    }
    // Added last, so a variable that is both in unset and in env ends up set to the value from
    // env.
    for (const auto& [name, value] : options.env) out.push_back(name + "=" + value);
    return out;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Lives on the heap, so its address stays the same when a ChildProcess is moved; the pump thread
// depends on that. The mutex covers out, err and pumping. The pid and status fields are used
// without it, so calls that wait for or stop a child belong on one thread.
struct ChildProcess::Impl {
    pid_t pid = -1;
    bool own_group = false;
    std::string start_error;
    std::optional<int> status;     // exit status, 128 + signal number when killed
    std::optional<int> exit_code;  // only when it ended by exiting

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string out, err;
    bool pumping = false;
    int wake[2] = {-1, -1};  // written to make the pump give up on pipes kept open by grandchildren
    std::thread pump;

    // Takes ownership of both read ends and closes them. It runs until both pipes reach their end
    // or a byte arrives on the wake pipe.
    void run_pump(int out_fd, int err_fd) {
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        char buf[16384];
        // poll skips entries with a negative descriptor, so a pipe that has ended is marked with
        // -1 while the other is still read.
        while (fds[0].fd >= 0 || fds[1].fd >= 0) {
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[2].revents != 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                // A read of 0 means that no write end is open any more; an error is treated the
                // same way.
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                // Locked just for the append, never during poll or read, so readers of the output
                // are not held up by a quiet child.
                std::lock_guard lock(mu);
                (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
                cv.notify_all();
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        }
        std::lock_guard lock(mu);
        // Changed under the lock and then announced, so that neither wait_for_line nor finish_pump
        // can miss the end of output.
        pumping = false;
        cv.notify_all();
    }

    // Lets the pump read what the exited child left in the pipes, then ends it.
    void finish_pump() {
        // Not joinable when output goes to a log file or the pump was already finished, which
        // makes repeated calls harmless.
        if (!pump.joinable()) return;
        {
            std::unique_lock lock(mu);
            // Normally the pipes end soon after the child. A grandchild that inherited them could
            // hold them open for good, hence the limit of 5 seconds before the wake byte.
            cv.wait_for(lock, 5s, [&] { return !pumping; });
        }
        if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
        pump.join();
        close_fd(wake[0]);
        close_fd(wake[1]);
    }

    // Collects the exit status, with WNOHANG to look or 0 to block. The kernel hands it out once,
    // so it is kept in status and later calls return at once.
    bool reap(int options) {
        if (status) return true;
        if (pid <= 0) return false;
        int st = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &st, options);
        } while (r < 0 && errno == EINTR);
        if (r != pid) return false;
        // A child killed by SIGKILL (9) gets status 137, and exit_code stays empty. That tells it
        // apart from a child that called exit(137).
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (WIFEXITED(st)) exit_code = WEXITSTATUS(st);
        // Done before finish_pump: group members may hold the pipes open, and killing them lets
        // the pump reach the end without using up its wait.
        if (own_group) ::kill(-pid, SIGKILL);  // whatever it left in its group
        finish_pump();
        return true;
    }
};

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions options) : impl_(std::make_unique<Impl>()) {
    auto& im = *impl_;
    im.own_group = options.own_group;
    if (argv.empty()) {
        im.start_error = "no command";
        return;
    }
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    const bool capture = options.log.empty();
    // O_CLOEXEC keeps these descriptors out of spawned programs; a stray copy of a write end would
    // keep the pump from seeing the end. Pipes not reached by the || chain are still -1, so the
    // cleanup skips them.
    if (capture &&
        (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(im.wake, O_CLOEXEC) != 0)) {
        im.start_error = std::string("pipe: ") + std::strerror(errno);
        for (int* p : {out_pipe, err_pipe, im.wake}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (capture) {
        // The duplicates made by dup2 do not carry the close-on-exec flag, so these two survive
        // into the program.
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Standard error shares the open log file with standard output, so both append to it in
        // the order written.
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and the default actions for the ones
    // tests send, whatever the test process itself does with them.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_group) {
        // Group 0 means a new group whose id is the child's pid; this is why kill with -pid
        // reaches the whole group.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    auto env = environment(options);
    auto c_argv = c_strings(argv);
    auto c_env = c_strings(env);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, so the message below is
    // built from rc.
    const int rc = ::posix_spawnp(&pid, c_argv[0], &fa, &attr, c_argv.data(), c_env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends, or the pipes would never end while this process
    // lives.
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        im.start_error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        for (int* p : {out_pipe, err_pipe, im.wake}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return;
    }
    im.pid = pid;
    if (capture) {
        // Set before the thread exists; otherwise an early wait_for_line could see false and
        // conclude that no output will come.
        im.pumping = true;
        im.pump = std::thread([&im, o = out_pipe[0], e = err_pipe[0]] { im.run_pump(o, e); });
    }
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
    if (impl_) stop();
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The old child is stopped first: destroying its Impl with the pump still joinable would
        // terminate the process.
        if (impl_) stop();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

bool ChildProcess::started() const { return impl_ && impl_->pid > 0; }

pid_t ChildProcess::pid() const { return impl_ ? impl_->pid : -1; }

const std::string& ChildProcess::start_error() const {
    static const std::string none;
    return impl_ ? impl_->start_error : none;
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix,
                                                       std::chrono::milliseconds timeout) const {
    if (!impl_) return std::nullopt;
    auto& im = *impl_;
    std::unique_lock lock(im.mu);
    std::optional<std::string> found;
    // The check runs again on each new piece of output and scans from the beginning, so a line
    // that was already found is found again by a later call. With "PORT 80\nab" and prefix "PORT
    // ", it yields "PORT 80"; the unfinished "ab" is not considered until its line feed arrives.
    im.cv.wait_for(lock, timeout, [&] {
        for (std::size_t start = 0;;) {
            const auto nl = im.out.find('\n', start);
            if (nl == std::string::npos) return !im.pumping;  // no more output will come
            if (im.out.compare(start, prefix.size(), prefix) == 0) {
                found = im.out.substr(start, nl - start);
                return true;
            }
            start = nl + 1;
        }
    });
    return found;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (!started()) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Tried before the deadline is looked at, so a timeout of 0 still checks once. When the
        // child has exited, this call also includes reap's wait for the pump.
        if (impl_->reap(WNOHANG)) return impl_->status;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void ChildProcess::signal(int sig) const {
    // Once reaped, the pid may belong to another process, so nothing is sent any more.
    if (!started() || impl_->status) return;
    ::kill(impl_->own_group ? -impl_->pid : impl_->pid, sig);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!started()) return;
    if (!impl_->status) {
        signal(SIGTERM);
        // A child that ends within the grace period is reaped inside wait_exit. Otherwise SIGKILL
        // follows, which cannot be caught, and reap(0) blocks until the child is gone.
        if (!wait_exit(grace)) {
            ::kill(impl_->own_group ? -impl_->pid : impl_->pid, SIGKILL);
            impl_->reap(0);
        }
    }
    impl_->finish_pump();
}

std::optional<int> ChildProcess::exit_code() const { return impl_ ? impl_->exit_code : std::nullopt; }

std::string ChildProcess::out() const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->mu);
    return impl_->out;
}

std::string ChildProcess::err() const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->mu);
    return impl_->err;
}

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          ProcessOptions options) {
    ProcessResult result;
    const auto start = Clock::now();
    ChildProcess child(argv, std::move(options));
    if (!child.started()) {
        result.err = child.start_error();
        return result;
    }
    const auto status = child.wait_exit(timeout);
    // The status stays empty after a timeout, so exit_code keeps its -1 even though stop reaps the
    // killed child. Output written until then is still returned.
    if (!status) {
        result.timed_out = true;
        child.signal(SIGKILL);
    }
    child.stop();
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    result.out = child.out();
    result.err = child.err();
    if (status) result.exit_code = child.exit_code().value_or(-1);
    return result;
}

// "a\n\nb" gives "a", "", "b", while "a\n" gives just "a". An empty text gives no lines.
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

// Walks the descriptors listed in /proc for the process and duplicates each through a pidfd. A
// duplicate refers to the same socket, so getsockopt reads the option as the other process set it.
std::optional<bool> tcp_no_delay(pid_t pid, const sockaddr_in& peer) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::nullopt;
    std::optional<bool> result;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        const int copy =
            static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(it->path().filename().c_str()), 0));
        // A descriptor may have been closed since it was listed, or the kernel may refuse the
        // copy; the search goes on with the next one.
        if (copy < 0) continue;
        sockaddr_in other{};
        socklen_t other_len = sizeof other;
        int no_delay = 0;
        socklen_t option_len = sizeof no_delay;
        // Files and unconnected sockets fail getpeername and drop out. Port and address are
        // compared in network byte order on both sides, so no conversion is needed.
        if (::getpeername(copy, reinterpret_cast<sockaddr*>(&other), &other_len) == 0 && other.sin_family == AF_INET &&
            other.sin_port == peer.sin_port && other.sin_addr.s_addr == peer.sin_addr.s_addr &&
            ::getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &no_delay, &option_len) == 0) {
            result = no_delay != 0;
        }
        ::close(copy);
        if (result) break;
    }
    ::close(pidfd);
    return result;
}

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reports. listen is never
    // called, so connection attempts are refused while the port stays taken.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

// The temporary lives until the end of the full expression, so the port is read first and released
// just before the caller gets it.
int unused_port() { return ClosedPort().port(); }

}  // namespace sotto::test

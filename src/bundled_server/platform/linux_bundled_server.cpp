// The bundled server as a child process: started from an argument list, bound to
// loopback, its output read by one thread until it ends, stopped with the program.
// The kernel sends it SIGTERM when the program dies without stopping it
// (PR_SET_PDEATHSIG), so it never outlives us. Who owns a loopback listener comes
// from the kernel's socket tables.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bundled_server/bundled_server.hpp"
#include "common/cpu.hpp"
#include "common/log.hpp"

namespace sotto {

namespace {

LogTarget logt("sotto::bundled_server");

// Compared as a prefix. sizeof counts the terminating NUL, hence the -1 where the rest of the line
// is cut out.
constexpr char kListening[] = "sotto-server listening on ";

// The owners of the TCP sockets listening on `port` on a loopback or wildcard
// address, from /proc/net/tcp and /proc/net/tcp6 (a line per socket: local address
// as hex "ADDR:PORT", state 0A for LISTEN, the owner's uid in the 8th column).
std::vector<std::uint32_t> listener_owners(std::uint16_t port) {
    std::vector<std::uint32_t> owners;
    // The tables print ports as four upper-case hex digits: 8080 is "1F90", 80 is "0050".
    const std::string port_hex = fmt::format("{:04X}", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        // Each matching socket adds an entry, so one uid can appear twice. A table that cannot be
        // opened simply yields no lines.
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
            if (state != "0A") continue;
            const auto colon = local.find(':');
            if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
            const std::string addr = local.substr(0, colon);
            const bool loopback_or_any = addr == "0100007F" || addr == "00000000" ||    // 127.0.0.1, 0.0.0.0
                                         addr == "00000000000000000000000001000000" ||  // ::1
                                         addr == "00000000000000000000000000000000" ||  // ::
                                         addr == "0000000000000000FFFF00000100007F" ||  // ::ffff:127.0.0.1
                                         (addr.size() == 8 && addr.ends_with("7F"));    // 127.x.y.z
            if (!loopback_or_any) continue;
            char* end = nullptr;
            const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
            if (end != nullptr && *end == '\0') owners.push_back(static_cast<std::uint32_t>(value));
        }
    }
    return owners;
}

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
        // Only the connection matters: it is closed at once and no data is sent.
        ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(found);
    return ok;
}

}  // namespace

ListenerCheck check_listener(const LoopbackAddress& address) {
    const std::uint32_t me = getuid();
    const std::vector<std::uint32_t> owners = listener_owners(address.port);
    for (std::uint32_t owner : owners) {
        if (owner != me) return {ListenerCheck::Kind::Foreign, owner};
    }
    if (!owners.empty()) return {ListenerCheck::Kind::Ours, me};
    // Not in the tables (another network namespace's view, say): an answer then
    // cannot be shown to be ours.
    if (answers(address)) return {ListenerCheck::Kind::Foreign, 0};
    return {};
}

std::filesystem::path bundled_server_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "sotto-server";
    return self.parent_path() / "sotto-server";
}

// State shared by the main thread, which starts and stops the child, and one reader thread per
// child, which reads its output and is the only place that waits for it. Methods ending in _locked
// expect the caller to hold `mutex`; the others take it themselves, so they must be called without
// it.
struct BundledServer::Impl {
    std::filesystem::path exe;
    int wake = -1;  // eventfd

    mutable std::mutex mutex;  // guards everything below
    BundledStatus status;
    pid_t pid = -1;
    // True while there is no child left to wait for, which includes the time before the first
    // start.
    bool reaped = true;
    bool stopping = false;  // our own stop: the end is not a failure
    std::thread reader;

    void changed_locked() {
        ++status.generation;
        if (wake < 0) return;
        // An eventfd takes an 8-byte integer and adds it to its counter, so several changes before
        // a drain merge into one wake-up. The write can be ignored when it fails for a full
        // counter: the descriptor is readable then anyway.
        const std::uint64_t one = 1;
        (void)!write(wake, &one, sizeof one);
    }
    void set_phase_locked(BundledStatus::Phase phase) {
        status.phase = phase;
        changed_locked();
    }

    void handle_line(const std::string& line) {
        // rfind with position 0 matches only at the start of the line. PocketSphinx is started
        // without --status-lines, so this line is what takes it from Starting to Ready.
        if (line.rfind(kListening, 0) == 0) {
            logt->info("Bundled recognition server is ready at {}", line.substr(sizeof kListening - 1));
            std::lock_guard lock(mutex);
            status.serving = true;
            status.progress = 1;
            status.error.clear();
            set_phase_locked(BundledStatus::Phase::Ready);
            return;
        }
        if (auto s = parse_server_status_line(line)) {
            std::lock_guard lock(mutex);
            // Even a Failed line counts as serving: the process is still running and answers
            // English without the model.
            status.serving = true;
            switch (s->state) {
                case ServerStatusLine::State::Downloading:
                    // Logs once per download instead of at each step: going from 0.4 to 0.5 is
                    // silent, while a fall from 0.9 to 0 counts as a new download.
                    if (status.phase != BundledStatus::Phase::Downloading || s->progress < status.progress) {
                        logt->info("Downloading the speech model {}", status.model);
                    }
                    status.downloaded = true;
                    status.progress = s->progress;
                    status.error.clear();
                    set_phase_locked(BundledStatus::Phase::Downloading);
                    break;
                case ServerStatusLine::State::Loading:
                    status.error.clear();
                    set_phase_locked(BundledStatus::Phase::Loading);
                    break;
                case ServerStatusLine::State::Ready:
                    status.progress = 1;
                    status.error.clear();
                    set_phase_locked(BundledStatus::Phase::Ready);
                    break;
                case ServerStatusLine::State::Failed:
                    logt->warn("The speech model {} could not be had: {}", status.model, s->error);
                    status.error = s->error;
                    set_phase_locked(BundledStatus::Phase::Failed);
                    break;
            }
            return;
        }
        logt->debug("sotto-server: {}", line);
    }

    // Body of the reader thread; it owns `fd` and closes it. The mutex is not held during read()
    // or waitpid(), both of which can block for as long as the server lives.
    void read_output(int fd, pid_t child) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            // A read can end in the middle of a line or hold several: "ab\ncd" handles "ab" and
            // keeps "cd" until its line feed arrives.
            while ((eol = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                handle_line(line);
            }
        }
        close(fd);
        // The server ended (or closed its output): reap it.
        int wstatus = 0;
        // Blocks until the process has really ended, even if it closed its output earlier. Without
        // this wait the child would stay a zombie.
        while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {}
        std::lock_guard lock(mutex);
        reaped = true;
        status.serving = false;
        // After a deliberate stop the phase is left alone; stop() or ensure_started() sets the
        // next one.
        if (stopping) return;
        std::string why;
        if (WIFEXITED(wstatus)) {
            why = fmt::format("exited with status {}", WEXITSTATUS(wstatus));
        } else if (WIFSIGNALED(wstatus)) {
            why = fmt::format("ended by signal {}", WTERMSIG(wstatus));
        }
        logt->warn("Bundled recognition server {}", why);
        // A reason the server gave itself says more than an exit status, so it is kept.
        if (status.error.empty()) status.error = "识别服务器意外退出（" + why + "）";
        set_phase_locked(BundledStatus::Phase::Failed);
    }

    // Stops our child, if any, and waits for its reader (bounded: SIGKILL after 8 s).
    void stop_child() {
        pid_t child;
        {
            std::lock_guard lock(mutex);
            // Once waited for, a pid may be given to another process, so a reaped child counts as
            // none.
            child = reaped ? -1 : pid;
            // Set before the signal is sent; otherwise the reader could see the child end first
            // and report our own stop as a failure.
            stopping = true;
        }
        if (child > 0) {
            kill(child, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            for (;;) {
                {
                    // Locked afresh for each poll, so that the reader can get in to set `reaped`.
                    std::lock_guard lock(mutex);
                    if (reaped) break;
                }
                if (std::chrono::steady_clock::now() >= deadline) {
                    kill(child, SIGKILL);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            logt->info("Bundled recognition server stopped");
        }
        // Joined without the mutex, which the reader needs for its last update; holding it here
        // would deadlock. The join is also needed after a server that ended by itself, because
        // assigning to a std::thread that is still joinable terminates the program.
        if (reader.joinable()) reader.join();
        std::lock_guard lock(mutex);
        // Cleared only after the join, so the old reader still sees it and the next child's
        // unexpected end is reported.
        stopping = false;
        pid = -1;
    }
};

BundledServer::BundledServer(std::filesystem::path server_exe) : impl_(std::make_unique<Impl>()) {
    impl_->exe = std::move(server_exe);
    // Non-blocking, so draining with nothing pending returns at once; close-on-exec keeps the
    // descriptor out of the server.
    impl_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

BundledServer::~BundledServer() {
    // Must come before the close: stopping joins the reader, which writes to this descriptor until
    // it ends.
    stop();
    if (impl_->wake >= 0) close(impl_->wake);
}

BundledStatus BundledServer::status() const {
    // Copied under the lock, so the caller gets fields that belong together while the reader goes
    // on changing them.
    std::lock_guard lock(impl_->mutex);
    return impl_->status;
}

int BundledServer::wake_fd() const { return impl_->wake; }

// The read resets the counter to zero. Drain first and call status() afterwards: a change in
// between then makes the descriptor readable again, whereas the reverse order could swallow its
// wake-up.
void BundledServer::drain_wake_fd() {
    std::uint64_t count = 0;
    (void)!read(impl_->wake, &count, sizeof count);
}

void BundledServer::ensure_started(const LoopbackAddress& address, const std::string& local_model) {
    Impl& i = *impl_;
    using Phase = BundledStatus::Phase;
    {
        std::lock_guard lock(i.mutex);
        const bool ours_running = !i.reaped;
        // A live child with the same model and address is left alone whatever its phase, so a
        // download in progress is not interrupted by another call.
        if (ours_running && i.status.model == local_model && i.status.address == address) return;
        if (ours_running) {
            logt->info("The speech model changed from {} to {}: restarting the bundled recognition server",
                       i.status.model, local_model);
        }
    }
    // Comes before the listener check, because our own old server would otherwise still hold the
    // port and be taken for an External one. The lock above is released by now, as stop_child()
    // takes it itself.
    i.stop_child();  // a different model or address, or a server that ended

    const ListenerCheck listener = check_listener(address);
    if (listener.kind != ListenerCheck::Kind::Nobody) {
        std::lock_guard lock(i.mutex);
        const Phase phase = listener.kind == ListenerCheck::Kind::Ours ? Phase::External : Phase::Foreign;
        // Logged only when the outcome or the address differs from the last one, so repeated calls
        // do not fill the log.
        if (i.status.phase != phase || !(i.status.address == address)) {
            if (phase == Phase::External) {
                logt->info("A recognition server already answers at {}:{}; not starting the bundled one", address.host,
                           address.port);
            } else {
                logt->error("Port {} on {} is held by a program of another user (uid {}); no audio goes there",
                            address.port, address.host, listener.uid);
            }
        }
        i.status = BundledStatus{};
        i.status.phase = phase;
        i.status.address = address;
        i.status.model = local_model;
        i.status.serving = phase == Phase::External;
        i.status.foreign_uid = listener.uid;
        if (phase == Phase::Foreign) i.status.error = foreign_listener_message(address, listener.uid);
        i.changed_locked();
        return;
    }

    // Failures reach the user through the status, as the method returns nothing. It is used only
    // where no child is running, so `reaped` stays true and the next call tries to start again.
    auto fail = [&](std::string why) {
        logt->error("Cannot start the bundled recognition server: {}", why);
        std::lock_guard lock(i.mutex);
        i.status = BundledStatus{};
        i.status.address = address;
        i.status.model = local_model;
        i.status.error = "无法启动识别服务器：" + why;
        i.set_phase_locked(Phase::Failed);
    };
    if (access(i.exe.c_str(), X_OK) != 0) return fail(i.exe.string() + " is missing");

    int fds[2];
    // Both ends close on exec, but the copies that dup2() makes in the child do not carry the
    // flag, so the server keeps just its standard output and error.
    if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    // Everything the child needs is prepared before fork: it only makes
    // async-signal-safe calls until exec.
    std::vector<std::string> args =
        bundled_server_arguments(local_model, address, desktop_compute_threads(usable_cpu_cores()));
    args.insert(args.begin(), i.exe.string());
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, so that vector must not change from here until
    // exec.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel sends this signal when the thread that forked ends, not just the whole
        // process, so the fork belongs on a thread that lives as long as the program.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the program died before the line above
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives both fork and exec; a SIGTERM blocked in the parent would stay
        // blocked in the server and make a stop wait for SIGKILL.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        execv(argv[0], argv.data());
        // _exit() skips the exit handlers and stdio buffers copied from the parent. A failed exec
        // thus shows up in the reader as "exited with status 127".
        _exit(127);
    }
    // The reader sees end of file only when no write end is left open; keeping this one would
    // leave it blocked after the server has ended.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return fail(std::strerror(errno));
    }
    {
        // Recorded before the reader starts. The other way round, a server that ends at once could
        // have its `reaped` and Failed overwritten by false and Starting.
        std::lock_guard lock(i.mutex);
        i.pid = pid;
        i.reaped = false;
        i.status = BundledStatus{};
        i.status.address = address;
        i.status.model = local_model;
        i.set_phase_locked(Phase::Starting);
    }
    logt->info("Nothing answers at {}:{}: starting the bundled recognition server {} (pid {}) with the model {}",
               address.host, address.port, i.exe.string(), pid, local_model);
    // `i` lives on the heap and outlasts the thread, since the destructor joins it before the Impl
    // is freed.
    i.reader = std::thread([&i, fd = fds[0], pid] { i.read_output(fd, pid); });
}

void BundledServer::stop() {
    Impl& i = *impl_;
    // With an External or Foreign listener there is no child, so nothing is signalled and only the
    // status below is reset.
    i.stop_child();
    std::lock_guard lock(i.mutex);
    // Nothing changes when already NotStarted, so a second stop, such as the destructor's, causes
    // no further wake-up.
    if (i.status.phase != BundledStatus::Phase::NotStarted) {
        const LoopbackAddress address = i.status.address;
        i.status = BundledStatus{};
        i.status.address = address;
        i.changed_locked();
    }
}

}  // namespace sotto

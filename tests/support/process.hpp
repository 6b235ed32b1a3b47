#pragma once
// Child processes for tests: the one way every suite starts a program, waits for
// its output or its exit (always bounded), and ends it. A child is always stopped
// (SIGTERM, then SIGKILL) and reaped when its object goes away.
//
//   ChildProcess peer({"/usr/bin/python3", script}, {.env = {{"LC_ALL", "C"}}});
//   auto line = peer.wait_for_line("PORT ", 15s);   // nullopt: not within 15 s
//   auto r = run_process({"/usr/bin/openssl", "version"}, 30s);
//   EXPECT_EQ(r.exit_code, 0) << r.err;

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sotto::test {

struct ProcessOptions {
    // Added to the inherited environment, replacing variables of the same name.
    std::map<std::string, std::string> env{};
    // Variables removed from the inherited environment.
    std::vector<std::string> unset{};
    // A process group of its own: stopping the child ends everything it started.
    bool own_group = false;
    // When set, standard output and error are appended to this file instead of
    // being kept in memory (for daemons whose children outlive the output pipes).
    std::filesystem::path log{};
};

class ChildProcess {
public:
    ChildProcess();
    // Starts argv[0] (a path, or a name looked up in PATH) with the arguments.
    // Standard input is /dev/null. started() is false when it could not start.
    explicit ChildProcess(std::vector<std::string> argv, ProcessOptions options = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;

    bool started() const;
    pid_t pid() const;
    // Why it did not start (empty when it did).
    const std::string& start_error() const;

    // Waits until a whole line of standard output starts with `prefix`; the line.
    std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) const;
    // Waits for the exit: the exit status (128 + signal number when killed), or
    // nullopt when it still runs after `timeout`. Once it has exited, out() and
    // err() hold everything it wrote.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // The exit status when it has exited, without waiting.
    std::optional<int> exit_status() { return wait_exit(std::chrono::milliseconds(0)); }
    bool running() { return started() && !exit_status(); }
    // The code it passed to exit, once it has exited that way (not by a signal).
    std::optional<int> exit_code() const;
    // Sends a signal (to the whole group with own_group).
    void signal(int sig) const;
    // SIGTERM, at most `grace` for the exit, then SIGKILL; reaps the child. With
    // own_group, whatever is left of the group is killed too. Idempotent.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    std::string out() const;  // standard output so far (empty with a log file)
    std::string err() const;  // standard error so far (empty with a log file)

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A background program in its own process group (stopping it ends whatever it
// started too), its output appended to `log` (discarded by default).
class BackgroundProcess : public ChildProcess {
public:
    BackgroundProcess() = default;
    explicit BackgroundProcess(std::vector<std::string> argv, const std::string& log = "/dev/null")
        : ChildProcess(std::move(argv), {.own_group = true, .log = log}) {}
    // True once it has exited (or never started), with its exit code in
    // `exit_status` (-1 when a signal ended it); false while it runs.
    bool exited_with(int& exit_status) {
        if (!started()) return true;
        if (!this->exit_status()) return false;
        exit_status = exit_code().value_or(-1);
        return true;
    }
};

struct ProcessResult {
    int exit_code = -1;  // -1: could not start, killed by a signal, or timed out
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error (or why it could not start)
    std::chrono::milliseconds elapsed{0};
};

// Runs a command to its end, killing it after `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          ProcessOptions options = {});

// Lines of a text, without line feeds (no empty last line).
std::vector<std::string> split_lines(const std::string& text);

// Whether process `pid`'s TCP connection to `peer` (IPv4 address and port) sends
// with Nagle's algorithm off; nullopt while it holds no such connection. Each of
// its sockets is copied into this process to ask (the own pid works too).
std::optional<bool> tcp_no_delay(pid_t pid, const sockaddr_in& peer);

// A loopback TCP port that nothing listens on (bound, then released): for a server
// that is to be started on it. Another process may take it in the meantime.
int unused_port();

// A loopback TCP port that refuses connections for as long as this object lives:
// bound and never listened on, so no other test's peer can be given it.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace sotto::test

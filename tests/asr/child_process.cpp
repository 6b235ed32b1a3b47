/*
 * Runs one program with its standard output and error on pipes and its input from /dev/null, and
 * keeps what it writes for the tests. The constructor spawns the child and starts two threads that
 * append to out_ and err_ under mu_ and wake wait_for_line. wait_exit reaps the child, joins both
 * threads and keeps the status, so later calls return it without using the process id again. stop
 * builds on wait_exit, and the destructor calls stop before it joins the threads, since a reader
 * ends only at end of file or on a read error.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace sotto::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Splits at the first '=', so A=b=c gives the name A and the value b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete: a push_back that moved the strings
    // could leave earlier ones dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the readers would never see end of file. This also
    // ends them at once when the spawn failed.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_thread_ = std::thread([this, fd = out_pipe[0]] { pump(fd, &out_); });
    err_thread_ = std::thread([this, fd = err_pipe[0]] { pump(fd, &err_); });
}

ChildProcess::~ChildProcess() {
    stop();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

void ChildProcess::pump(int fd, std::string* buf) {
    char tmp[4096];
    for (;;) {
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        buf->append(tmp, static_cast<std::size_t>(n));
        cv_.notify_all();
    }
    close(fd);
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
        // Each wake-up scans from the start of out_ and takes nothing out, so a repeated call
        // finds the same line again. With "a\nready 1\nrea" and the prefix "ready" the result is
        // "ready 1"; the unfinished "rea" is not considered.
        std::size_t start = 0;
        for (;;) {
            auto nl = out_.find('\n', start);
            if (nl == std::string::npos) return false;
            if (out_.compare(start, prefix.size(), prefix) == 0) {
                found = out_.substr(start, nl - start);
                return true;
            }
            start = nl + 1;
        }
    });
    return found;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Everything the child wrote is in the pipes now: read it all before
            // anyone looks at the output.
            if (out_thread_.joinable()) out_thread_.join();
            if (err_thread_.joinable()) err_thread_.join();
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0 || status_) return;
    kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(3))) return;
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mu_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mu_);
    return err_;
}

}  // namespace sotto::test

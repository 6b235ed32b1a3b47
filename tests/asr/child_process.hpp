#pragma once
// A child process for integration tests: output captured, bounded waits, and
// always ended (SIGTERM, then SIGKILL) and reaped when the object goes away.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sotto::test {

class ChildProcess {
public:
    // Starts argv[0] (a path) with the given arguments; `env` entries are added to
    // (or replace those of) the current environment.
    ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits until a whole stdout line starting with `prefix` has appeared; returns it.
    std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout);
    // Waits for the exit; the exit status (128 + signal when killed), or nullopt on
    // time-out. After the exit, out() and err() hold everything the child wrote.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Sends SIGTERM, waits up to 3 s, then SIGKILL; reaps the child.
    void stop();

    std::string out() const;
    std::string err() const;

private:
    void pump(int fd, std::string* buf);

    pid_t pid_ = -1;
    std::optional<int> status_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string out_, err_;
    std::thread out_thread_, err_thread_;
};

}  // namespace sotto::test

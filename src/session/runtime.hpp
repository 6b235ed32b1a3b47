#pragma once
// The asynchronous runtime: one io_context run by exactly two worker threads.
// Recognition tasks are C++20 coroutines spawned here; each runs on its own strand
// and can be cancelled. shutdown() cancels every running task, waits a short,
// bounded time for them to unwind, then stops the workers.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace sotto {

class Runtime {
public:
    static constexpr int kWorkerThreads = 2;

    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The io_context's executor (for channels, timers and sockets).
    boost::asio::any_io_executor executor() const;
    // A new strand on the io_context.
    boost::asio::any_io_executor make_strand() const;

    // Runs `make_task()` as a coroutine on a fresh strand; does not wait.
    // An exception escaping the task is logged (target "sotto") with `name`.
    // `make_task` is kept alive until the task has ended, so it may be a lambda
    // coroutine whose captures the task uses.
    void spawn(std::string name, std::function<boost::asio::awaitable<void>()> make_task);
    // The same for a coroutine already created (it has not started running yet);
    // lets a task own move-only arguments such as channel ends. After shutdown the
    // task is destroyed without running.
    void spawn(std::string name, boost::asio::awaitable<void> task);

    // Cancels running tasks, waits at most `grace` for them, stops the workers.
    // Idempotent; the destructor calls it.
    void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

    // Number of spawned tasks that have not finished yet.
    std::size_t active_tasks() const;

private:
    void spawn_task(std::string name, boost::asio::awaitable<void> task, std::shared_ptr<void> keep_alive);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sotto

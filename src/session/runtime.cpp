#include "session/runtime.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "common/log.hpp"
#include "session/channels.hpp"

namespace asio = boost::asio;

namespace sotto {

namespace {
LogTarget logt("sotto");
}

struct Runtime::Impl {
    struct Task {
        explicit Task(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
        asio::strand<asio::io_context::executor_type> strand;
        asio::cancellation_signal cancel;  // emitted only on `strand`
    };

    // Declared before the io_context: a task that never finished is destroyed with
    // the io_context, and its coroutine may still detach from its signal then.
    mutable std::mutex mutex;  // guards tasks and stopped
    std::condition_variable idle;
    std::list<std::shared_ptr<Task>> tasks;
    bool stopped = false;

    asio::io_context ioc{kWorkerThreads};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> workers;
    bool joined = false;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
    for (int i = 0; i < kWorkerThreads; ++i) {
        impl_->workers.emplace_back([impl = impl_.get()] {
            for (;;) {
                try {
                    impl->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    logt->error("Unhandled exception on the runtime: {}", e.what());
                }
            }
        });
    }
}

Runtime::~Runtime() {
    shutdown();
    // A detached audio forwarder may still hold a channel end for a moment; the
    // channels must be gone before the io_context that serves them.
    if (!detail::wait_async_channels_released(impl_->ioc, std::chrono::milliseconds(2000))) {
        logt->warn("Runtime destroyed while channels are still in use");
    }
}

asio::any_io_executor Runtime::executor() const { return impl_->ioc.get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->ioc); }

void Runtime::spawn(std::string name, std::function<asio::awaitable<void>()> make_task) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
    }
    // A lambda coroutine reads its captures from the lambda object: keep it.
    auto factory = std::make_shared<std::function<asio::awaitable<void>()>>(std::move(make_task));
    spawn_task(std::move(name), (*factory)(), factory);
}

void Runtime::spawn(std::string name, asio::awaitable<void> task) { spawn_task(std::move(name), std::move(task), {}); }

void Runtime::spawn_task(std::string name, asio::awaitable<void> task, std::shared_ptr<void> keep_alive) {
    std::shared_ptr<Impl::Task> entry;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;  // `task` is destroyed unstarted
        entry = std::make_shared<Impl::Task>(asio::make_strand(impl_->ioc));
        impl_->tasks.push_back(entry);
    }
    Impl* impl = impl_.get();
    asio::co_spawn(
        entry->strand, std::move(task),
        asio::bind_cancellation_slot(entry->cancel.slot(), [impl, entry, name = std::move(name),
                                                            keep_alive = std::move(keep_alive)](std::exception_ptr ep) {
            log_task_exception(logt, fmt::format("Task '{}'", name), ep);
            std::lock_guard lock(impl->mutex);
            impl->tasks.remove(entry);
            impl->idle.notify_all();
        }));
}

std::size_t Runtime::active_tasks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tasks.size();
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
    {
        std::unique_lock lock(impl_->mutex);
        if (!impl_->stopped) {
            impl_->stopped = true;
            // Cancellation signals are not thread-safe: emit each on its task's strand.
            for (const auto& task : impl_->tasks) {
                asio::dispatch(task->strand, [task] { task->cancel.emit(asio::cancellation_type::terminal); });
            }
            impl_->idle.wait_for(lock, grace, [&] { return impl_->tasks.empty(); });
        }
        if (impl_->joined) return;
        impl_->joined = true;
    }
    impl_->work.reset();
    impl_->ioc.stop();
    for (auto& t : impl_->workers) {
        if (t.joinable()) t.join();
    }
}

}  // namespace sotto

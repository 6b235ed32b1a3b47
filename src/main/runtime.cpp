/*
 * Runs named coroutines on a pool of worker threads that share one io_context. Each task owns a
 * list entry with its strand and cancellation signal, and its completion handler erases that
 * entry. Shutdown refuses new tasks, cancels the listed ones, waits up to the grace time for the
 * list to empty, then stops the context and joins the workers.
 */
#include "main/runtime.hpp"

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

#include "common/log.hpp"

namespace asio = boost::asio;

namespace sotto {

namespace {
LogTarget logt("sotto");
}

struct Runtime::Impl {
    struct Task {
        explicit Task(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
        asio::strand<asio::io_context::executor_type> strand;
        asio::cancellation_signal cancel;
    };

    asio::io_context ioc{WORKER_THREADS};
    // Keeps run() from returning while there is nothing to do; without it the workers could exit
    // before the first spawn.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> workers;

    mutable std::mutex mutex;  // guards tasks
    std::condition_variable idle;
    // A list, because completion handlers keep iterators and cancellation slots into entries while
    // other entries come and go.
    std::list<Task> tasks;
    bool stopped = false;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
    for (int i = 0; i < WORKER_THREADS; ++i) {
        impl_->workers.emplace_back([this] {
            for (;;) {
                // An exception that escapes a handler leaves run() without stopping the context,
                // so the worker logs it and runs again, and the pool keeps its size.
                try {
                    impl_->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    logt->error("Unhandled exception on the runtime: {}", e.what());
                }
            }
        });
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->ioc.get_executor(); }

asio::any_io_executor Runtime::make_strand() const { return asio::make_strand(impl_->ioc); }

// Once shutdown has begun the task is dropped silently: make_task is never called.
void Runtime::spawn(std::string name, std::function<asio::awaitable<void>()> make_task) {
    std::list<Impl::Task>::iterator it;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->tasks.emplace_back(asio::make_strand(impl_->ioc));
        it = std::prev(impl_->tasks.end());
    }
    auto strand = it->strand;
    asio::co_spawn(strand, std::move(make_task)(),
                   asio::bind_cancellation_slot(it->cancel.slot(), [this, it, name = std::move(name)](std::exception_ptr ep) {
                       if (ep) {
                           try {
                               std::rethrow_exception(ep);
                           } catch (const boost::system::system_error& e) {
                               // This is how a cancelled operation normally ends, so it is not
                               // logged as a failure.
                               if (e.code() != asio::error::operation_aborted)
                                   logt->error("Task '{}' failed: {}", name, e.what());
                           } catch (const std::exception& e) {
                               logt->error("Task '{}' failed: {}", name, e.what());
                           } catch (...) {
                               logt->error("Task '{}' failed", name);
                           }
                       }
                       std::lock_guard lock(impl_->mutex);
                       impl_->tasks.erase(it);
                       impl_->idle.notify_all();
                   }));
}

std::size_t Runtime::active_tasks() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tasks.size();
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
    {
        std::unique_lock lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        // Cancellation signals are not thread-safe: emit each on its task's strand.
        for (auto& task : impl_->tasks) {
            asio::dispatch(task.strand, [&task] { task.cancel.emit(asio::cancellation_type::terminal); });
        }
        // The wait releases the mutex, which completion handlers need in order to erase their
        // entries; it ends early once the last one is gone.
        impl_->idle.wait_for(lock, grace, [&] { return impl_->tasks.empty(); });
    }
    impl_->work.reset();
    // Tasks that outlast the grace time are abandoned here, so that the joins below do not wait
    // for them.
    impl_->ioc.stop();
    for (auto& t : impl_->workers) {
        if (t.joinable()) t.join();
    }
}

}  // namespace sotto

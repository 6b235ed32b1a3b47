/*
 * Runs each recogniser on a thread of its own and lends it to one holder at a time. A lease holds
 * only the shared state and a worker's index, so its jobs go through that state to the worker's
 * queue and run there in order. The shared mutex is taken before a worker's own mutex, never after
 * it, and no job runs while the worker's mutex is held.
 */
#include "server/decoder_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace sotto::server {

namespace {

// One recogniser and the thread that runs all work on it.
class Worker {
public:
    explicit Worker(const DecoderPool::Factory& factory) {
        // The thread borrows the factory by reference, so the caller's object must live until
        // wait_loaded has returned.
        thread_ = std::thread([this, &factory] { run(factory); });
    }
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Waits until the recogniser is loaded; its error when loading failed.
    Status wait_loaded() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return loaded_; });
        if (load_error_) return *load_error_;
        return {};
    }

    void post(DecoderPool::Job job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_all();
    }

private:
    void run(const DecoderPool::Factory& factory) {
        // Loading runs without the lock, so the other members stay usable meanwhile.
        auto made = factory();
        std::unique_lock lock(mutex_);
        if (made) {
            recognizer_ = std::move(*made);
        } else {
            load_error_ = made.take_error();
        }
        loaded_ = true;
        // The same condition variable serves wait_loaded and the job loop, hence notify_all rather
        // than notify_one.
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) break;  // stopping, and everything posted has run
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            // After a failed load there is no recogniser, and queued jobs are discarded unrun.
            if (recognizer_) job(*recognizer_);
            job = nullptr;  // destroy what it captured outside the lock
            lock.lock();
        }
        lock.unlock();
        // The recogniser is destroyed on the thread that created it.
        recognizer_.reset();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<DecoderPool::Job> jobs_;
    bool loaded_ = false;
    bool stopping_ = false;
    std::optional<Error> load_error_;
    std::unique_ptr<Recognizer> recognizer_;  // touched only by the worker thread once loaded
    std::thread thread_;
};

}  // namespace

struct DecoderPool::Lease::Shared {
    std::vector<std::unique_ptr<Worker>> workers;
    mutable std::mutex mutex;            // guards free_list
    std::vector<std::size_t> free_list;  // back = most recently returned
};

Result<std::unique_ptr<DecoderPool>> DecoderPool::create(std::size_t size, const Factory& factory) {
    auto shared = std::make_shared<Lease::Shared>();
    shared->workers.reserve(size);
    // All threads start before the first wait, so the loads overlap instead of adding up.
    for (std::size_t i = 0; i < size; ++i) shared->workers.push_back(std::make_unique<Worker>(factory));
    std::optional<Error> first_error;
    for (auto& w : shared->workers) {
        auto st = w->wait_loaded();
        // Keeps the error of the lowest index, which need not be the earliest failure in time.
        if (!st && !first_error) first_error = st.take_error();
    }
    if (first_error) return *first_error;
    // Free list in reverse so that recogniser 0 is handed out first.
    for (std::size_t i = size; i-- > 0;) shared->free_list.push_back(i);
    std::unique_ptr<DecoderPool> pool(new DecoderPool());
    pool->shared_ = std::move(shared);
    return pool;
}

DecoderPool::~DecoderPool() {
    // Leases still alive keep the shared state; their workers stop here after
    // running what was posted. Later posts are dropped (see Lease::post).
    if (!shared_) return;
    std::vector<std::unique_ptr<Worker>> workers;
    {
        std::lock_guard lock(shared_->mutex);
        workers.swap(shared_->workers);
    }
    // Joins outside the lock, because a job still running may post to or drop a lease, which needs
    // that mutex.
    workers.clear();
}

std::optional<DecoderPool::Lease> DecoderPool::try_acquire() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->free_list.empty() || shared_->workers.empty()) return std::nullopt;
    // With three recognisers the list starts as {2, 1, 0}. After 0 and 1 are taken and 0 comes
    // back it is {2, 0}, so 0 goes out again.
    const std::size_t index = shared_->free_list.back();
    shared_->free_list.pop_back();
    return Lease(shared_, index);
}

std::size_t DecoderPool::size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->workers.size();
}

std::size_t DecoderPool::in_use() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->workers.size() - shared_->free_list.size();
}

DecoderPool::Lease::Lease(Lease&& other) noexcept : shared_(std::move(other.shared_)), index_(other.index_) {}

DecoderPool::Lease& DecoderPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // Gives back the recogniser held so far, which would otherwise stay marked as in use.
        release();
        shared_ = std::move(other.shared_);
        index_ = other.index_;
    }
    return *this;
}

DecoderPool::Lease::~Lease() { release(); }

void DecoderPool::Lease::post(Job job) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    // The index is out of range once the pool's destructor has emptied the vector.
    if (index_ < shared_->workers.size()) shared_->workers[index_]->post(std::move(job));
}

void DecoderPool::Lease::release() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (index_ < shared_->workers.size()) {
            // The abort is queued before the index becomes free, under one lock, so the next
            // holder's jobs cannot overtake it.
            shared_->workers[index_]->post([](Recognizer& r) { r.abort(); });
            shared_->free_list.push_back(index_);
        }
    }
    // Comes after the lock is released, since this may be the last reference and destroy the
    // mutex.
    shared_.reset();
}

}  // namespace sotto::server

#include "sound/platform/linux_canberra.hpp"

#include <canberra.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.hpp"

namespace sotto::sound::platform {

namespace {

LogTarget logt("sotto::sound");

// Requests waiting behind the one being played, at most.
constexpr std::size_t kMaxQueued = 2;
// How long the owner waits for a stuck worker on destruction before leaving it.
constexpr std::chrono::seconds kStopWait{2};

}  // namespace

struct SoundPlayer::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable exited_cv;
    std::deque<const char*> queue;  // theme sound names
    bool busy = false;              // a request is with libcanberra
    bool stop = false;
    bool exited = false;
    ca_context* ctx = nullptr;  // worker thread only

    void run();
    void play(const char* name);
};

void SoundPlayer::Worker::play(const char* name) {
    if (ctx == nullptr) {
        if (int rc = ca_context_create(&ctx); rc != CA_SUCCESS) {
            ctx = nullptr;
            logt->debug("Sound unavailable: {}", ca_strerror(rc));
            return;
        }
        ca_context_change_props(ctx, CA_PROP_APPLICATION_NAME, "Sotto", CA_PROP_APPLICATION_ID, "com.sotto.quietype",
                                nullptr);
    }
    // "permanent" keeps the decoded sample in the server's cache: later plays are
    // one short request.
    const int rc =
        ca_context_play(ctx, 0, CA_PROP_EVENT_ID, name, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent", nullptr);
    if (rc != CA_SUCCESS) {
        logt->debug("Sound {} not played: {}", name, ca_strerror(rc));
        // A context that failed to reach the server stays failed: start afresh next time.
        ca_context_destroy(ctx);
        ctx = nullptr;
    }
}

void SoundPlayer::Worker::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stop || !queue.empty(); });
        if (stop) break;
        const char* name = queue.front();
        queue.pop_front();
        busy = true;
        lock.unlock();
        play(name);
        lock.lock();
        busy = false;
    }
    lock.unlock();
    if (ctx != nullptr) ca_context_destroy(ctx);
    ctx = nullptr;
    lock.lock();
    exited = true;
    exited_cv.notify_all();
}

SoundPlayer::SoundPlayer() : worker_(std::make_shared<Worker>()) {
    std::thread([w = worker_] { w->run(); }).detach();
}

SoundPlayer::~SoundPlayer() {
    std::unique_lock lock(worker_->mutex);
    worker_->stop = true;
    worker_->queue.clear();
    worker_->wake.notify_all();
    // A worker stuck on a silent server is left to finish on its own; it holds
    // its own reference to the shared state.
    worker_->exited_cv.wait_for(lock, kStopWait, [this] { return worker_->exited; });
}

void SoundPlayer::play_start() { enqueue(kStartSound); }

void SoundPlayer::play_stop() { enqueue(kStopSound); }

void SoundPlayer::enqueue(const char* name) {
    std::lock_guard lock(worker_->mutex);
    if (worker_->queue.size() >= kMaxQueued) {
        logt->debug("Sound server busy, {} dropped", name);
        return;
    }
    worker_->queue.push_back(name);
    worker_->wake.notify_one();
}

std::size_t SoundPlayer::pending() const {
    std::lock_guard lock(worker_->mutex);
    return worker_->queue.size() + (worker_->busy ? 1 : 0);
}

}  // namespace sotto::sound::platform

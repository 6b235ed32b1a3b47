#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <omp.h>

#include "common/cpu.hpp"
#include "whisper/linear.hpp"

namespace sotto::whisper {

// A ticket gate: every caller takes the next number and waits for it to be served,
// so slots go out in the order they were asked for and no session starves behind a
// stream of others.
struct ComputeBudget::Impl {
    int threads = 1;
    std::mutex mutex;
    std::condition_variable turn;
    std::uint64_t next_ticket = 0;
    std::uint64_t serving = 0;
};

ComputeBudget::ComputeBudget(int threads) : impl_(std::make_unique<Impl>()) {
    impl_->threads = threads > 0 ? threads : usable_cpu_cores();
}

ComputeBudget::~ComputeBudget() = default;

int ComputeBudget::threads() const { return impl_->threads; }

ComputeBudget::Slot ComputeBudget::acquire() {
    {
        std::unique_lock lock(impl_->mutex);
        const std::uint64_t ticket = impl_->next_ticket++;
        impl_->turn.wait(lock, [&] { return impl_->serving == ticket; });
    }
    // oneDNN's OpenMP runtime sizes each product's team from the calling thread's
    // setting, so the holder's thread count is set here, on the holder's thread.
    omp_set_num_threads(impl_->threads);
    return Slot(this);
}

ComputeBudget::Slot::Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }

ComputeBudget::Slot::~Slot() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->impl_->mutex);
        ++owner_->impl_->serving;
    }
    owner_->impl_->turn.notify_all();
}

}  // namespace sotto::whisper

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include <omp.h>

#include "whisper/linear.hpp"

namespace sotto::whisper {

namespace {

// The CPU time this process's cgroup may use, in whole cores (rounded up), or 0
// without a limit. Containers limit CPU time with a quota while still showing every
// core of the host to sched_getaffinity.
int cgroup_cores() {
    double quota = -1;
    double period = 0;
    if (std::ifstream v2("/sys/fs/cgroup/cpu.max"); v2) {
        std::string max;
        v2 >> max >> period;
        if (v2 && max != "max") quota = std::stod(max);
    } else {
        std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
        std::ifstream p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
        q >> quota;
        p >> period;
        if (!q || !p) quota = -1;
    }
    if (quota <= 0 || period <= 0) return 0;
    return std::max(1, static_cast<int>(std::ceil(quota / period)));
}

int usable_cores() {
    int cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = omp_get_num_procs();
    if (const int quota = cgroup_cores(); quota > 0) cores = std::min(cores, quota);
    return std::max(1, cores);
}

}  // namespace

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
    impl_->threads = threads > 0 ? threads : usable_cores();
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

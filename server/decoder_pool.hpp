#pragma once
// A fixed pool of warm recognisers, each with its own thread. Loading a decoder is
// slow and a fresh one adapts to the input only as it hears speech, so all of them
// are loaded once at start-up and reused by one session after another. Work for a
// leased recogniser runs on its own thread, in the order it was posted, so a slow
// session never holds up another one or the network threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "server/recognizer.hpp"

namespace sotto::server {

class DecoderPool {
public:
    using Factory = std::function<Result<std::unique_ptr<Recognizer>>()>;
    using Job = std::function<void(Recognizer&)>;

    // Creates `size` recognisers, each with `factory` on its own thread (in parallel).
    // Fails with the first factory error.
    static Result<std::unique_ptr<DecoderPool>> create(std::size_t size, const Factory& factory);

    // Finishes every posted job, then stops the threads.
    ~DecoderPool();
    DecoderPool(const DecoderPool&) = delete;
    DecoderPool& operator=(const DecoderPool&) = delete;

    // Exclusive use of one recogniser; move-only. Dropping it ends any open utterance
    // (on the recogniser's thread) and returns the recogniser to the pool at once: work
    // of the next holder is queued behind that clean-up.
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        // Runs `job` on the recogniser's thread after the jobs posted before it.
        void post(Job job);
        // Which recogniser of the pool this is (0 .. size-1).
        std::size_t index() const { return index_; }

    private:
        friend class DecoderPool;
        struct Shared;
        Lease(std::shared_ptr<Shared> shared, std::size_t index) : shared_(std::move(shared)), index_(index) {}
        void release();

        std::shared_ptr<Shared> shared_;
        std::size_t index_ = 0;
    };

    // A free recogniser, the one returned most recently first (it has adapted to the
    // latest speaker); nullopt when all are in use.
    std::optional<Lease> try_acquire();

    std::size_t size() const;
    std::size_t in_use() const;

private:
    DecoderPool() = default;
    std::shared_ptr<Lease::Shared> shared_;
};

}  // namespace sotto::server

/*
 * Carries audio chunks and recognition events between threads and coroutines over two kinds of
 * channel. A chunk enters a lock-free ring through a try_send that never waits; the forwarder's
 * thread takes it out, blocking when the ring is empty, and passes it to an asio channel that a
 * coroutine reads. Events use an asio channel of their own. In both kinds the copies of a sender
 * share one token, whose destruction marks the end of the stream, while the receiver's destruction
 * makes later sends fail.
 */
#include "session/channels.hpp"

#include <atomic>
#include <bit>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace asio = boost::asio;

namespace sotto {
namespace detail {

// ---- chunk channel: bounded lock-free MPMC ring (Vyukov), futex-style wake-ups ----

struct ChunkState {
    // One slot of the ring; seq says whose turn it is. For a position p mapped to this slot, seq
    // == p means free for the push at p, p + 1 means filled and ready for the pop at p, and p +
    // capacity means free for the next lap.
    struct Cell {
        std::atomic<std::size_t> seq{0};
        AudioChunk data;
    };

    // The capacity must be a power of two, because pos & mask stands in for pos % capacity;
    // make_chunk_channel rounds it up. Relaxed stores are enough here, as no other thread sees the
    // ring yet.
    explicit ChunkState(std::size_t capacity) : cells(capacity), mask(capacity - 1) {
        for (std::size_t i = 0; i < capacity; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
    }

    // Claims a position by advancing enqueue_pos, then fills the slot it now owns. `v` is moved
    // from only on success.
    bool try_push(AudioChunk& v) {
        std::size_t pos = enqueue_pos.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells[pos & mask];
            const std::size_t seq = cell->seq.load(std::memory_order_acquire);
            // With capacity 4, position 5 maps to slot 1. A seq of 5 gives 0, so the slot is free;
            // a seq of 2 means the chunk pushed at position 1 is still there and gives -3, so the
            // ring is full.
            const auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
            if (dif == 0) {
                // A failed exchange loads the current counter into pos, and the loop tries again
                // from there. The order can be relaxed because seq, not the counter, publishes the
                // data.
                if (enqueue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (dif < 0) {
                return false;  // full
            } else {
                // Another sender has already claimed this position, so start again from the newer
                // one.
                pos = enqueue_pos.load(std::memory_order_relaxed);
            }
        }
        cell->data = std::move(v);
        // Must come after the data is written: the release pairs with the acquire load in try_pop,
        // so whoever sees pos + 1 also sees the chunk.
        cell->seq.store(pos + 1, std::memory_order_release);
        return true;
    }

    bool try_pop(AudioChunk& v) {
        std::size_t pos = dequeue_pos.load(std::memory_order_relaxed);
        Cell* cell;
        for (;;) {
            cell = &cells[pos & mask];
            const std::size_t seq = cell->seq.load(std::memory_order_acquire);
            // The mirror of try_push: a filled slot holds pos + 1, and a slot not yet written
            // still holds pos, which gives -1.
            const auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
            if (dif == 0) {
                if (dequeue_pos.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (dif < 0) {
                return false;  // empty
            } else {
                pos = dequeue_pos.load(std::memory_order_relaxed);
            }
        }
        v = std::move(cell->data);
        // Leaves a default chunk in the slot, so that nothing of the popped one stays there until
        // the next lap.
        cell->data = AudioChunk{};
        // Frees the slot for the push one lap later: with capacity 4, popping position 1 stores 1
        // + 3 + 1 = 5.
        cell->seq.store(pos + mask + 1, std::memory_order_release);
        return true;
    }

    // The counter changes before the notification, so a receiver that read the old value and is
    // about to sleep finds it different and does not sleep. `all` is for the end of the stream.
    void wake(bool all) {
        signal.fetch_add(1, std::memory_order_release);
        if (all) signal.notify_all();
        else signal.notify_one();
    }

    std::vector<Cell> cells;
    const std::size_t mask;
    // Each counter starts its own 64-byte block, so senders and the receiver do not slow each
    // other down by writing to the same cache line.
    alignas(64) std::atomic<std::size_t> enqueue_pos{0};
    alignas(64) std::atomic<std::size_t> dequeue_pos{0};
    std::atomic<std::uint32_t> signal{0};
    std::atomic<bool> senders_gone{false};
    std::atomic<bool> receiver_gone{false};
};

// Shared by every copy of one channel's sender; its destruction means "no senders left".
struct ChunkToken {
    explicit ChunkToken(std::shared_ptr<ChunkState> s) : state(std::move(s)) {}
    ChunkToken(const ChunkToken&) = delete;
    ChunkToken& operator=(const ChunkToken&) = delete;
    ~ChunkToken() {
        // The flag must be set before the wake-up; a receiver woken first could find no flag and
        // go back to sleep with nobody left to wake it.
        state->senders_gone.store(true, std::memory_order_release);
        state->wake(true);
    }
    std::shared_ptr<ChunkState> state;
};

// ---- asynchronous channels ------------------------------------------------------

// Counts the asynchronous channels alive on one execution context, so that the
// runtime can wait for stragglers (a detached forwarder's sender) before the
// context, and with it the channel service, goes away.
struct LiveChannels : asio::execution_context::service {
    using key_type = LiveChannels;
    static inline asio::execution_context::id id;
    explicit LiveChannels(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    // Nothing to release: the service holds a count and no pending handlers.
    void shutdown() override {}
    std::atomic<std::size_t> count{0};
};

// Counts one channel for as long as the guard lives. It cannot be copied, so each increment has
// exactly one decrement.
struct LiveChannelGuard {
    explicit LiveChannelGuard(const asio::any_io_executor& ex)
        : live(&asio::use_service<LiveChannels>(asio::query(ex, asio::execution::context))) {
        live->count.fetch_add(1);
    }
    LiveChannelGuard(const LiveChannelGuard&) = delete;
    LiveChannelGuard& operator=(const LiveChannelGuard&) = delete;
    ~LiveChannelGuard() { live->count.fetch_sub(1); }
    // Not owned: the service belongs to the execution context, which therefore has to outlive the
    // guard.
    LiveChannels* live;
};

// The state shared by the sender's copies, the receiver and the sends still in progress. `mutex`
// guards receiver_gone and the start of each send.
template <typename T>
struct AsyncState {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
    // `live` reads ex before `channel` moves it away; this relies on the order in which the
    // members are declared.
    AsyncState(asio::any_io_executor ex, std::size_t capacity) : live(ex), channel(std::move(ex), capacity) {}

    // Called once, when the receiver is destroyed. Senders take `mutex` while they
    // start a send, so no send can slip in between the cancel and the close and
    // wait for ever.
    void receiver_dropped() {
        std::lock_guard lock(mutex);
        // Sends woken by the cancel read this flag to tell a departed receiver from a cancelled
        // task.
        receiver_gone = true;
        channel.cancel();  // wakes waiting senders with an error
        channel.close();   // later sends fail at once
    }

    LiveChannelGuard live;  // declared first: released after the channel
    std::mutex mutex;
    bool receiver_gone = false;
    Channel channel;
};

// Held through one shared_ptr by all copies of a sender, so the destructor runs when the last copy
// goes.
template <typename T>
struct AsyncToken {
    explicit AsyncToken(std::shared_ptr<AsyncState<T>> s) : state(std::move(s)) {}
    AsyncToken(const AsyncToken&) = delete;
    AsyncToken& operator=(const AsyncToken&) = delete;
    ~AsyncToken() {
        // Queue the end marker behind everything already sent, without waiting.
        std::lock_guard lock(state->mutex);
        // On a full channel the marker waits as a pending send until the receiver makes room. T{}
        // only fills the value the channel's signature asks for.
        if (!state->receiver_gone) state->channel.async_send(asio::error::eof, T{}, asio::detached);
    }
    std::shared_ptr<AsyncState<T>> state;
};

// Blocks the calling thread while the channel is full, so it must not be called on the thread that
// has to drain it. False means that the receiver has gone.
template <typename T>
bool send_blocking(const std::shared_ptr<AsyncState<T>>& state, T value) {
    std::future<void> done;
    {
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) return false;
        done = state->channel.async_send(boost::system::error_code{}, std::move(value), asio::use_future);
    }
    // Waits with the mutex released. receiver_dropped needs the mutex to cancel this very send, so
    // holding it here would block both sides.
    try {
        // get() throws when the send completed with an error, such as the cancel in
        // receiver_dropped.
        done.get();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Starts one send while holding the state's mutex (see receiver_dropped). A struct,
// not a move-capturing lambda: the coroutine rule in cmake/sotto.cmake.
template <typename T>
struct SendInitiation {
    std::shared_ptr<AsyncState<T>> state;
    T value;

    template <typename Handler>
    void operator()(Handler handler) {
        // A sender without a state has no channel executor to fall back on, so an empty one is
        // passed as the default.
        auto ex =
            asio::get_associated_executor(handler, state ? state->channel.get_executor() : asio::any_io_executor{});
        if (!state) {
            // Posted instead of called directly, because an asynchronous operation must not
            // complete from inside the call that starts it.
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}, false); });
            return;
        }
        // Read before the handler is moved into the lambda below; the wrapped handler would
        // otherwise lose its slot.
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mutex);
        if (state->receiver_gone) {
            lock.unlock();
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}, false); });
            return;
        }
        // Keep the caller's executor and cancellation slot, so a send waiting for
        // room ends when its task is cancelled. A send that fails because the
        // receiver went is a plain "false"; a cancelled one throws in the task.
        state->channel.async_send(
            boost::system::error_code{}, std::move(value),
            asio::bind_cancellation_slot(
                slot,
                asio::bind_executor(ex, [st = state, h = std::move(handler)](boost::system::error_code ec) mutable {
                    // `st` keeps the channel state alive until the send completes, even if every
                    // sender has gone by then.
                    if (!ec) return std::move(h)(boost::system::error_code{}, true);
                    bool gone;
                    {
                        std::lock_guard lock(st->mutex);
                        gone = st->receiver_gone;
                    }
                    // An error code makes use_awaitable throw in the awaiting coroutine, while an
                    // empty code lets it return the bool.
                    std::move(h)(
                        gone ? boost::system::error_code{} : boost::system::error_code(asio::error::operation_aborted),
                        false);
                })));
    }
};

// Not a coroutine: the returned awaitable starts the send when it is awaited.
template <typename T>
asio::awaitable<bool> send_awaited(std::shared_ptr<AsyncState<T>> state, T value) {
    // State and value move into the initiation object, so the awaitable does not depend on the
    // sender it came from.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, bool)>(
        SendInitiation<T>{std::move(state), std::move(value)}, asio::use_awaitable);
}

// Holds references to the receiver's state and flag, so the receiver must stay alive and in place
// until this completes.
template <typename T>
asio::awaitable<std::optional<T>> recv_awaited(AsyncState<T>& state, bool& ended) {
    // The end marker arrives only once; without this check a further call would wait for a message
    // that never comes.
    if (ended) co_return std::nullopt;
    // as_tuple hands the error back as a value, so the end of the stream can be told from a
    // cancellation without catching exceptions.
    asio::awaitable<std::tuple<boost::system::error_code, T>> receiving =
        state.channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    std::tuple<boost::system::error_code, T> result = co_await std::move(receiving);
    if (const auto ec = std::get<0>(result)) {
        // The end marker (or a closed channel) ends the stream; anything else is
        // the task being cancelled.
        if (ec != asio::error::eof && ec != asio::experimental::error::channel_closed)
            throw boost::system::system_error(asio::error::operation_aborted);
        ended = true;
        co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(std::get<1>(result)));
}

// Polls every millisecond, blocking the calling thread, until no channel on this context is alive.
// False means that some remained at the deadline.
bool wait_async_channels_released(asio::execution_context& ctx, std::chrono::milliseconds timeout) {
    auto& live = asio::use_service<LiveChannels>(ctx);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the clock, so a zero timeout still returns true when nothing is
    // alive.
    while (live.count.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace detail

// ---- chunk channel ----------------------------------------------------------------

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity) {
    // Rounds up to a power of two: 100 becomes 128, and 0 or 1 becomes 2. One slot would not work,
    // since its filled mark pos + 1 equals the position of the next push, which would take the
    // slot for free and overwrite it.
    auto state = std::make_shared<detail::ChunkState>(std::bit_ceil(std::max<std::size_t>(capacity, 2)));
    ChunkSender tx;
    tx.state_ = state;
    tx.token_ = std::make_shared<detail::ChunkToken>(state);
    return {std::move(tx), ChunkReceiver(state)};
}

// Never waits: when the ring is full or the receiver has gone, the chunk is dropped and the result
// is false.
bool ChunkSender::try_send(AudioChunk chunk) const {
    if (!state_ || state_->receiver_gone.load(std::memory_order_acquire)) return false;
    if (!state_->try_push(chunk)) return false;
    state_->wake(false);
    return true;
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
    if (this != &other) {
        // The channel being replaced loses its receiver here, so its senders must be told as in
        // the destructor.
        if (state_) state_->receiver_gone.store(true, std::memory_order_release);
        state_ = std::move(other.state_);
    }
    return *this;
}

ChunkReceiver::~ChunkReceiver() {
    if (state_) state_->receiver_gone.store(true, std::memory_order_release);
}

std::optional<AudioChunk> ChunkReceiver::recv() {
    if (!state_) return std::nullopt;
    for (;;) {
        // Has to be read before looking into the ring. A push that lands after the failed try_pop
        // changes the counter, so the wait below returns at once instead of missing it.
        const std::uint32_t seen = state_->signal.load(std::memory_order_acquire);
        AudioChunk chunk;
        if (state_->try_pop(chunk)) return chunk;
        if (state_->senders_gone.load(std::memory_order_acquire)) {
            // Everything sent before the last sender went is visible now.
            if (state_->try_pop(chunk)) return chunk;
            return std::nullopt;
        }
        state_->signal.wait(seen, std::memory_order_acquire);
    }
}

// An empty result does not tell an empty ring from a finished stream; recv() does.
std::optional<AudioChunk> ChunkReceiver::try_recv() {
    if (!state_) return std::nullopt;
    AudioChunk chunk;
    if (state_->try_pop(chunk)) return chunk;
    return std::nullopt;
}

// ---- session audio channel --------------------------------------------------------

std::pair<AudioSender, AudioReceiver> make_session_audio_channel(asio::any_io_executor ex, std::size_t capacity) {
    auto state = std::make_shared<detail::AsyncState<AudioChunk>>(std::move(ex), capacity);
    AudioSender tx;
    tx.state_ = state;
    tx.token_ = std::make_shared<detail::AsyncToken<AudioChunk>>(state);
    return {std::move(tx), AudioReceiver(state)};
}

bool AudioSender::send_blocking(AudioChunk chunk) const {
    return state_ && detail::send_blocking(state_, std::move(chunk));
}

asio::awaitable<bool> AudioSender::send(AudioChunk chunk) const {
    return detail::send_awaited(state_, std::move(chunk));
}

AudioReceiver& AudioReceiver::operator=(AudioReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) state_->receiver_dropped();
        state_ = std::move(other.state_);
        // The flag moves along with the state: a stream that has already ended must not be awaited
        // again.
        ended_ = other.ended_;
    }
    return *this;
}

AudioReceiver::~AudioReceiver() {
    // The state is null after it was moved to another receiver, which then has the duty to close
    // the channel.
    if (state_) state_->receiver_dropped();
}

asio::awaitable<std::optional<AudioChunk>> AudioReceiver::recv() {
    if (!state_) co_return std::nullopt;
    auto receiving = detail::recv_awaited(*state_, ended_);
    co_return co_await std::move(receiving);
}

// ---- event channel ----------------------------------------------------------------

std::pair<EventSender, EventReceiver> make_event_channel(asio::any_io_executor ex, std::size_t capacity) {
    auto state = std::make_shared<detail::AsyncState<AsrSessionEvent>>(std::move(ex), capacity);
    EventSender tx;
    tx.state_ = state;
    tx.token_ = std::make_shared<detail::AsyncToken<AsrSessionEvent>>(state);
    return {std::move(tx), EventReceiver(state)};
}

asio::awaitable<bool> EventSender::send(AsrSessionEvent event) const {
    return detail::send_awaited(state_, std::move(event));
}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        if (state_) state_->receiver_dropped();
        state_ = std::move(other.state_);
        ended_ = other.ended_;
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    if (state_) state_->receiver_dropped();
}

EventReceiver::Status EventReceiver::try_recv(AsrSessionEvent& out) {
    if (!state_ || ended_) return Status::Closed;
    Status result = Status::Empty;
    // The handler runs inside this call or not at all, so capturing by reference is fine, and
    // `result` stays Empty when nothing is waiting.
    state_->channel.try_receive([&](boost::system::error_code ec, AsrSessionEvent ev) {
        if (ec) {
            // The end marker has been consumed, so this must be remembered for later calls to both
            // try_recv and recv.
            ended_ = true;
            result = Status::Closed;
        } else {
            out = std::move(ev);
            result = Status::Received;
        }
    });
    return result;
}

asio::awaitable<std::optional<AsrSessionEvent>> EventReceiver::recv() {
    if (!state_) co_return std::nullopt;
    auto receiving = detail::recv_awaited(*state_, ended_);
    co_return co_await std::move(receiving);
}

// ---- audio forwarder --------------------------------------------------------------

void start_audio_forwarder(ChunkReceiver chunks, AudioSender audio) {
    // Needs a thread of its own because both ends block. When the last ChunkSender goes, recv
    // drains the ring and returns nothing, and releasing `audio` then queues the end marker for
    // the session.
    std::thread([chunks = std::move(chunks), audio = std::move(audio)]() mutable {
        while (auto chunk = chunks.recv()) {
            // The session's receiver has gone. Releasing `chunks` then makes try_send return false
            // on the capture side.
            if (!audio.send_blocking(std::move(*chunk))) break;
        }
        // Leaving the scope releases both ends.
    }).detach();
}

}  // namespace sotto

#pragma once
// The three bounded channels created for every recording.
//
//  chunk channel (64)          capture callback -> audio forwarder (plain threads)
//      try_send never blocks and never locks; a chunk that does not fit, or has no
//      receiver, is dropped. recv blocks; nullopt once every sender is gone and
//      the queue is empty ("disconnected").
//  session audio channel (64)  audio forwarder -> recognition session (runtime)
//      send_blocking from a plain thread waits for room and fails when the receiver
//      is gone; recv is awaited; nullopt once every sender is gone and the queue is
//      empty ("closed").
//  event channel (16)          recognition task/session/reader -> main loop
//      send is awaited (waits for room) and fails, to be ignored, when the receiver
//      is gone; try_recv never waits.
//
// Sender ends are copyable handles. Every copy shares one token; when the last copy
// is destroyed the receiver sees the end after everything sent before it. That is
// how a session learns that the user stopped speaking.
// Never call send_blocking on a runtime worker thread (it would wait on itself).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "session/events.hpp"

namespace sotto {

inline constexpr std::size_t kChunkChannelCapacity = 64;
inline constexpr std::size_t kSessionAudioChannelCapacity = 64;
inline constexpr std::size_t kEventChannelCapacity = 16;

// ---- chunk channel --------------------------------------------------------------

namespace detail {
struct ChunkState;
struct ChunkToken;
template <typename T>
struct AsyncState;
template <typename T>
struct AsyncToken;

// Waits at most `timeout` until no asynchronous channel created on an executor of
// `ctx` is alive any more (a detached forwarder may still hold one for a moment).
// The runtime calls it before destroying its io_context; true when none is left.
bool wait_async_channels_released(boost::asio::execution_context& ctx, std::chrono::milliseconds timeout);
}  // namespace detail

class ChunkSender {
public:
    // Offers a chunk without waiting; false when it was dropped (full or no receiver).
    bool try_send(AudioChunk chunk) const;

private:
    friend std::pair<ChunkSender, class ChunkReceiver> make_chunk_channel(std::size_t);
    std::shared_ptr<detail::ChunkState> state_;
    std::shared_ptr<detail::ChunkToken> token_;
};

class ChunkReceiver {
public:
    ChunkReceiver(ChunkReceiver&&) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&&) noexcept;
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver();

    // Blocks until a chunk arrives; nullopt when disconnected.
    std::optional<AudioChunk> recv();
    // Never blocks: a chunk, or nullopt when none is queued right now.
    std::optional<AudioChunk> try_recv();

private:
    friend std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t);
    explicit ChunkReceiver(std::shared_ptr<detail::ChunkState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChunkState> state_;
};

// `capacity` is rounded up to a power of two (64 stays 64).
std::pair<ChunkSender, ChunkReceiver> make_chunk_channel(std::size_t capacity = kChunkChannelCapacity);

// ---- session audio channel ------------------------------------------------------

class AudioSender {
public:
    // Plain threads only: waits for room; false when the receiver is gone.
    bool send_blocking(AudioChunk chunk) const;
    // Awaited send for tasks: waits for room; false when the receiver is gone.
    // Throws operation_aborted when the task is cancelled while waiting.
    boost::asio::awaitable<bool> send(AudioChunk chunk) const;

private:
    friend std::pair<AudioSender, class AudioReceiver> make_session_audio_channel(boost::asio::any_io_executor,
                                                                                  std::size_t);
    std::shared_ptr<detail::AsyncState<AudioChunk>> state_;
    std::shared_ptr<detail::AsyncToken<AudioChunk>> token_;
};

class AudioReceiver {
public:
    AudioReceiver(AudioReceiver&&) noexcept = default;
    AudioReceiver& operator=(AudioReceiver&&) noexcept;
    AudioReceiver(const AudioReceiver&) = delete;
    AudioReceiver& operator=(const AudioReceiver&) = delete;
    ~AudioReceiver();

    // The next chunk, or nullopt once the channel is closed (all senders gone, empty).
    // Throws operation_aborted when the task is cancelled while waiting.
    boost::asio::awaitable<std::optional<AudioChunk>> recv();

private:
    friend std::pair<AudioSender, AudioReceiver> make_session_audio_channel(boost::asio::any_io_executor, std::size_t);
    explicit AudioReceiver(std::shared_ptr<detail::AsyncState<AudioChunk>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::AsyncState<AudioChunk>> state_;
    bool ended_ = false;
};

std::pair<AudioSender, AudioReceiver> make_session_audio_channel(boost::asio::any_io_executor ex,
                                                                 std::size_t capacity = kSessionAudioChannelCapacity);

// ---- event channel ----------------------------------------------------------------

class EventSender {
public:
    // Waits for room; false when the receiver is gone (callers ignore that).
    // Throws operation_aborted when the task is cancelled while waiting.
    boost::asio::awaitable<bool> send(AsrSessionEvent event) const;

private:
    friend std::pair<EventSender, class EventReceiver> make_event_channel(boost::asio::any_io_executor, std::size_t);
    std::shared_ptr<detail::AsyncState<AsrSessionEvent>> state_;
    std::shared_ptr<detail::AsyncToken<AsrSessionEvent>> token_;
};

class EventReceiver {
public:
    EventReceiver(EventReceiver&&) noexcept = default;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    ~EventReceiver();

    enum class Status { Received, Empty, Closed };
    // Never waits. Received: `out` holds the event. Closed: every sender is gone
    // and nothing is left.
    Status try_recv(AsrSessionEvent& out);
    // Awaited receive (tools and tests): nullopt once closed.
    boost::asio::awaitable<std::optional<AsrSessionEvent>> recv();

private:
    friend std::pair<EventSender, EventReceiver> make_event_channel(boost::asio::any_io_executor, std::size_t);
    explicit EventReceiver(std::shared_ptr<detail::AsyncState<AsrSessionEvent>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::AsyncState<AsrSessionEvent>> state_;
    bool ended_ = false;
};

std::pair<EventSender, EventReceiver> make_event_channel(boost::asio::any_io_executor ex,
                                                         std::size_t capacity = kEventChannelCapacity);

// The audio forwarder: a detached plain thread that moves chunks from the chunk
// channel into the session audio channel until either side ends.
void start_audio_forwarder(ChunkReceiver chunks, AudioSender audio);

}  // namespace sotto

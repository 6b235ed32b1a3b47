#pragma once
// What one client session of the server says and does, apart from the connection:
// the start message and its token, the audio and its limits, the end message, the
// order of all three, and the errors for everything else. The connection (a
// WebSocket in the server, or anything else that delivers whole messages) feeds it
// one complete message at a time and carries out what it asks through a
// SessionLink: send a text, close. Recognition runs on a recogniser leased from the
// decoder pool, on that recogniser's thread; its results come back on `executor`,
// which must run one handler at a time (a strand). Until the model is ready there is
// no pool, and a session is refused with how far the model has come (one in English
// is served by the English fallback, when the server has one).

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/decoder_pool.hpp"
#include "server/model_state.hpp"
#include "server/options.hpp"

namespace sotto::server {

// What a session needs from its connection. Called on the session's executor.
class SessionLink {
public:
    virtual ~SessionLink() = default;
    // Queues one text message for the client.
    virtual void send(std::string text) = 0;
    // Closes the connection once the queued messages are out.
    virtual void close() = 0;
    // A complete start message arrived: the connection has started.
    virtual void started() = 0;
    // Keeps the connection, and the session in it, alive for as long as the returned
    // object lives (recogniser jobs hold it).
    virtual std::shared_ptr<void> hold() = 0;
    // Counts one recogniser job from its posting until the returned object is gone.
    virtual std::shared_ptr<void> count_job() = 0;
};

class SessionProtocol {
public:
    using Clock = std::chrono::steady_clock;
    enum class Phase { AwaitingStart, Streaming, Closing };

    // `id` and `peer` name the session in the log. `options` and `model` (and its
    // pool) must outlive it.
    SessionProtocol(SessionLink& link, const ServerOptions& options, const ModelState& model,
                    boost::asio::any_io_executor executor, std::uint64_t id, std::string peer);
    ~SessionProtocol();
    SessionProtocol(const SessionProtocol&) = delete;
    SessionProtocol& operator=(const SessionProtocol&) = delete;

    Phase phase() const { return phase_; }
    bool closing() const { return phase_ == Phase::Closing; }
    bool start_received() const { return start_received_; }
    // A recogniser job of this session is under way.
    bool decoding() const { return decoding_ > 0; }
    // The last time the client was heard from or a recogniser job began or ended.
    Clock::time_point last_activity() const { return last_activity_; }
    void touch() { last_activity_ = Clock::now(); }

    // Part of a message has been read, `buffered` bytes of it so far: a message over
    // kMaxMessageBytes (server.hpp) ends the session.
    void on_piece(std::size_t buffered);
    // One whole message. The next one may be given once the returned task is done.
    boost::asio::awaitable<void> on_text(const std::string& text);
    boost::asio::awaitable<void> on_audio(std::span<const unsigned char> bytes);

    // Ends the session with an error message for the client, then a close. Does
    // nothing once closing. `client_fault` logs it as a warning, otherwise as news.
    void fail(const std::string& message, bool client_fault = true);

    // The connection has gone: recogniser jobs still queued end at once, and the
    // recogniser goes back to the pool.
    void end();

private:
    struct DecodeState;
    template <class R>
    struct Initiate;
    template <class R>
    boost::asio::awaitable<R> on_recognizer(const std::function<R(Recognizer&)>& job);
    boost::asio::awaitable<void> on_start(const std::string& lang, const std::string& token);
    boost::asio::awaitable<void> on_end();
    void send_partial(const std::string& text);

    SessionLink& link_;
    const ServerOptions& options_;
    const ModelState& model_;
    boost::asio::any_io_executor executor_;
    const std::uint64_t id_;
    const std::string peer_;

    Phase phase_ = Phase::AwaitingStart;
    bool start_received_ = false;
    int decoding_ = 0;
    Clock::time_point last_activity_ = Clock::now();
    std::uint64_t samples_ = 0;
    std::optional<DecoderPool::Lease> lease_;
    std::shared_ptr<DecodeState> decode_;
    // Set once the session is closing: its jobs still queued on the recogniser end at once.
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace sotto::server

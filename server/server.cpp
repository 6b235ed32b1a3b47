// All Boost.Beast code of the server lives in this file (it is slow to compile).

#include "server/server.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "asr_selfhost/protocol.hpp"
#include "common/log.hpp"
#include "session/runtime.hpp"
#include "server/session_protocol.hpp"

namespace sotto::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

LogTarget logt("sotto::server");

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Messages are read in pieces of this size, so one larger than kMaxMessageBytes is
// refused with a clear error after at most this much more has been buffered.
constexpr std::size_t kReadPieceBytes = 64 * 1024;
// Beast's own limit, checked from frame headers: a frame announcing more than this
// fails the connection at once (close code 1009) before any of it is read.
constexpr std::size_t kHardMessageBytes = 16 << 20;
// TCP accept to finished WebSocket upgrade (TLS handshake included).
constexpr auto kUpgradeTimeout = 10s;
// Waiting for the client's answer to our close frame.
constexpr auto kCloseTimeout = 5s;
// After a session decided to close, the socket is cut if it still lingers this long
// (a client that stops reading can hold a write for ever).
constexpr auto kTeardownGuard = 10s;
// Largest HTTP request head accepted (the upgrade request or a health check).
constexpr std::uint32_t kRequestHeadBytes = 16 * 1024;
// Connections dropped right after the accept are logged at most this often (with a
// count), so a flood of them cannot flood the log as well.
constexpr auto kDropLogEvery = 10s;
// What a connection closed to make room for a newer one is told.
constexpr char kEvictedMessage[] = "closed for a newer connection";
// Waiting for its answer to our close frame. It no longer counts against any limit, so
// a client that opens connections as fast as it can and never answers holds a socket of
// ours for each one closed in the last this long: at most max_pending of them close
// this way at once, further ones lose their socket at once.
constexpr auto kEvictedCloseTimeout = 1s;

class SessionBase;
struct ServerState;

// How the admission limits count one connection, from its accept until it ends or is
// closed to make room for a newer one, whichever comes first: the one that comes
// first takes it off the counts, so it is never taken off twice. Guarded by the
// state's mutex; shared by the state and the connection, so a connection being
// destroyed can be taken off without touching the connection itself.
struct Admission {
    std::string address;
    std::string peer;
    std::weak_ptr<SessionBase> session;
    bool counted = true;   // counted under its address (ServerState::per_address)
    bool waiting = true;   // has not started: in ServerState::waiting
    bool closing = false;  // closed for a newer connection, in its close handshake
    // Its place in ServerState::waiting while it waits.
    std::list<std::shared_ptr<Admission>>::iterator place;
};

// Counts one job on a recogniser from its posting until the job, and everything it
// captured, is gone: the server waits for the count to reach zero before its network
// runtime goes, since a job posts its result back to the runtime.
class DecodeTicket {
public:
    explicit DecodeTicket(std::shared_ptr<ServerState> state);
    ~DecodeTicket();
    DecodeTicket(const DecodeTicket&) = delete;
    DecodeTicket& operator=(const DecodeTicket&) = delete;

private:
    std::shared_ptr<ServerState> state_;
};

// What the server and its sessions share; sessions keep it alive.
struct ServerState {
    ServerState(ServerOptions o, const ModelState& m) : options(std::move(o)), model(m) {}

    const ServerOptions options;
    const ModelState& model;
    std::optional<ssl::context> tls;

    std::mutex mutex;  // guards the fields below
    std::condition_variable changed;
    std::list<std::weak_ptr<SessionBase>> sessions;
    std::size_t decode_jobs = 0;                     // posted to recognisers and not yet ended
    // Connections that have not started, oldest first: the pending budget counts them,
    // and the oldest goes when a newer one needs its place.
    std::list<std::shared_ptr<Admission>> waiting;
    std::map<std::string, std::size_t> per_address;  // open connections by client address
    std::size_t evicted_closing = 0;                 // closed for newer ones, in their close handshake
    Clock::time_point last_drop_log{};
    std::size_t drops_unlogged = 0;
    bool stopping = false;
    bool accepting = false;
    std::uint64_t next_id = 1;
};

DecodeTicket::DecodeTicket(std::shared_ptr<ServerState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->decode_jobs;
}

DecodeTicket::~DecodeTicket() {
    std::lock_guard lock(state_->mutex);
    --state_->decode_jobs;
    state_->changed.notify_all();
}

class SessionBase {
public:
    virtual ~SessionBase() = default;
    // From any thread: asks the session to end ("server is shutting down").
    virtual void shut_down() = 0;
    // From any thread: closes a connection that has not started, for a newer one. It
    // no longer counts against any limit already (evict()).
    virtual void close_for_newer() = 0;
};

// Called with the state's mutex held.
void stop_waiting(ServerState& state, Admission& admission) {
    if (!admission.waiting) return;
    admission.waiting = false;
    state.waiting.erase(admission.place);
}

// Takes the connection off every count. Called with the state's mutex held.
void uncount(ServerState& state, Admission& admission) {
    stop_waiting(state, admission);
    if (!admission.counted) return;
    admission.counted = false;
    if (auto it = state.per_address.find(admission.address); it != state.per_address.end() && --it->second == 0) {
        state.per_address.erase(it);
    }
}

// Takes a connection that has not started off the counts at once and returns it, to
// be closed once the mutex is released (null when it is ending anyway). Called with
// the state's mutex held. `admission` is a copy: the list's own goes on the way.
std::shared_ptr<SessionBase> evict(ServerState& state, std::shared_ptr<Admission> admission) {
    uncount(state, *admission);
    return admission->session.lock();
}

// One connection. Everything of it runs on its own strand: the reader coroutine
// (handshake, then one message at a time for the session's protocol), the writer
// coroutine (every outgoing message, then the close), the idle watchdog, and the
// completions of the work its recogniser does on the pool's thread.
template <class Stream>
class Session final : public SessionBase, public SessionLink, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kIsTls = !std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>;

public:
    // The connection is already counted (start_session), by `admission`.
    template <class... Args>
    Session(std::shared_ptr<ServerState> state, std::uint64_t id, std::shared_ptr<Admission> admission,
            Args&&... stream_args)
        : state_(std::move(state)),
          id_(id),
          peer_(admission->peer),
          admission_(std::move(admission)),
          ws_(std::forward<Args>(stream_args)...),
          wake_(ws_.get_executor()),
          close_wait_(ws_.get_executor()),
          idle_timer_(ws_.get_executor()),
          deadline_timer_(ws_.get_executor()),
          guard_timer_(ws_.get_executor()),
          protocol_(*this, state_->options, state_->model, ws_.get_executor(), id_, peer_) {}

    ~Session() override {
        std::lock_guard lock(state_->mutex);
        uncount(*state_, *admission_);
        if (admission_->closing) --state_->evicted_closing;
        state_->sessions.erase(registration_);
        state_->changed.notify_all();
    }

    void set_registration(std::list<std::weak_ptr<SessionBase>>::iterator it) { registration_ = it; }
    asio::any_io_executor executor() { return ws_.get_executor(); }

    void shut_down() override {
        asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
            if (!self->upgraded_) {
                beast::get_lowest_layer(self->ws_).close();
            } else if (!self->evicted_) {
                self->fail("server is shutting down", false);
            }
        });
    }

    // Like a connection that missed its start deadline, but logged by the admission
    // (summed up under a flood) instead of one line each.
    void close_for_newer() override {
        asio::dispatch(ws_.get_executor(), [self = this->shared_from_this()] {
            if (self->finished_ || self->closing()) return;
            self->evicted_ = true;
            if (!self->upgraded_) {
                beast::get_lowest_layer(self->ws_).close();
            } else if (self->protocol_.start_received()) {
                // Its start message came right after it was picked: it may be taking
                // a recogniser already, which the protocol's own failure gives back.
                self->protocol_.fail(kEvictedMessage, false);
            } else if (!self->may_close_slowly()) {
                logt->debug("[session {}] {}: {}, without a close handshake", self->id_, self->peer_, kEvictedMessage);
                beast::get_lowest_layer(self->ws_).close();
                self->end_close();
            } else {
                logt->debug("[session {}] {}: {}", self->id_, self->peer_, kEvictedMessage);
                self->send(asr_selfhost::serialize_server_frame(asr_selfhost::ServerFrame::error(kEvictedMessage)));
                self->ws_.set_option(
                    websocket::stream_base::timeout{kEvictedCloseTimeout, websocket::stream_base::none(), false});
                self->request_close();
            }
        });
    }

    asio::awaitable<void> run() {
        auto self = this->shared_from_this();
        auto upgrading = upgrade();
        // Closed for a newer connection just as its upgrade finished: its socket is gone.
        if (co_await std::move(upgrading) && !evicted_) {
            upgraded_ = true;
            protocol_.touch();
            asio::co_spawn(ws_.get_executor(), writer(), log_exception);
            asio::co_spawn(ws_.get_executor(), watchdog(), log_exception);
            asio::co_spawn(ws_.get_executor(), deadlines(), log_exception);
            bool stopping = false;
            {
                std::lock_guard lock(state_->mutex);
                stopping = state_->stopping;
            }
            // A stop that came while this connection was still upgrading.
            if (stopping) fail("server is shutting down", false);
            auto reading = read_loop();
            co_await std::move(reading);
        }
        finished_ = true;
        protocol_.end();
        wake_.cancel();
        idle_timer_.cancel();
        deadline_timer_.cancel();
        guard_timer_.cancel();
        logt->debug("[session {}] connection closed", id_);
    }

    static void log_exception(std::exception_ptr ep) { log_task_exception(logt, "Session task", ep); }

    // SessionLink
    void send(std::string message) override {
        outbox_.push_back(std::move(message));
        wake_.cancel();
    }
    void close() override { request_close(); }
    void started() override { leave_pending(); }
    std::shared_ptr<void> hold() override { return this->shared_from_this(); }
    std::shared_ptr<void> count_job() override { return std::make_shared<DecodeTicket>(state_); }

private:
    asio::awaitable<bool> upgrade() {
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        tcp_layer.expires_after(kUpgradeTimeout);
        if constexpr (kIsTls) {
            auto handshake = ws_.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
            auto [ec] = co_await std::move(handshake);
            if (ec) {
                logt->info("[session {}] TLS handshake with {} failed: {}", id_, peer_, ec.message());
                co_return false;
            }
        }
        // One HTTP request: the WebSocket upgrade, or a load balancer's health check.
        beast::flat_buffer head_buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kRequestHeadBytes);
        {
            auto reading = http::async_read(ws_.next_layer(), head_buffer, parser, use_tuple);
            auto [ec, n] = co_await std::move(reading);
            if (ec) {
                logt->info("[session {}] WebSocket upgrade from {} failed: {}", id_, peer_, ec.message());
                co_return false;
            }
        }
        const auto request = parser.release();
        if (!websocket::is_upgrade(request) && request.target().substr(0, request.target().find('?')) == "/healthz") {
            auto answering = answer_health_check(request);
            co_await std::move(answering);
            co_return false;
        }
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(beast::http::field::server, "sotto-server/" SOTTO_VERSION); }));
        ws_.read_message_max(kHardMessageBytes);
        auto accepting = ws_.async_accept(request, use_tuple);
        auto [ec] = co_await std::move(accepting);
        if (ec) {
            logt->info("[session {}] WebSocket upgrade from {} failed: {}", id_, peer_, ec.message());
            co_return false;
        }
        tcp_layer.expires_never();
        upgraded_at_ = Clock::now();
        ws_.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
        logt->debug("[session {}] connection from {}", id_, peer_);
        co_return true;
    }

    // GET /healthz: 200 with the number of free recognisers while serving; 503 while
    // the model is still on its way (with its progress) or could not be had (with the
    // error), and once stopping. Needs no token and touches no recogniser.
    asio::awaitable<void> answer_health_check(const http::request<http::empty_body>& request) {
        http::response<http::string_body> res;
        res.version(request.version());
        res.keep_alive(false);
        res.set(http::field::server, "sotto-server/" SOTTO_VERSION);
        res.set(http::field::cache_control, "no-store");
        bool stopping = false;
        {
            std::lock_guard lock(state_->mutex);
            stopping = state_->stopping;
        }
        const auto model = state_->model.view();
        const auto total = model.pool != nullptr ? model.pool->size() : state_->options.max_sessions;
        const auto free = model.pool != nullptr ? total - model.pool->in_use() : 0;
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            res.result(http::status::method_not_allowed);
            res.set(http::field::allow, "GET, HEAD");
        } else {
            const char* status = stopping ? "stopping" : model.pool == nullptr ? "starting" : "ok";
            res.result(stopping || model.pool == nullptr ? http::status::service_unavailable : http::status::ok);
            res.set(http::field::content_type, "application/json");
            std::string extra;
            if (model.phase == ModelPhase::Failed) {
                extra += R"(,"error":)" +
                         nlohmann::json(model.error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
            if (model.fallback != nullptr) extra += R"(,"fallback":"pocketsphinx")";
            res.body() =
                fmt::format(R"({{"status":"{}","free_decoders":{},"decoders":{},"state":"{}","progress":{}{}}})",
                            status, free, total, model_phase_name(model.phase), std::floor(model.progress * 1000) / 1000,
                            extra);
        }
        res.prepare_payload();
        if (request.method() == http::verb::head) res.body().clear();
        logt->debug("[session {}] health check from {}: {}", id_, peer_, res.result_int());
        auto writing = http::async_write(ws_.next_layer(), res, use_tuple);
        auto [ec, n] = co_await std::move(writing);
        if (ec) co_return;
        if constexpr (kIsTls) {
            auto shutting_down = ws_.next_layer().async_shutdown(use_tuple);
            co_await std::move(shutting_down);
        } else {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    // Reads one message at a time until the session closes. Once it closes, no new
    // read starts: the writer's close handshake reads up to the client's close frame
    // itself. A read next to that close could hit a protocol error (a text that is not
    // UTF-8, say) while the close frame is being written; Beast's read then waits for
    // the close to finish writing, and the close for the read to let go of the input:
    // neither would ever end. A read already pending when the server itself ends the
    // session (time-outs, shutdown) has to stay, since cancelling it would fail the
    // stream before the close frame goes out; the teardown guard ends that rare case.
    asio::awaitable<void> read_loop() {
        beast::flat_buffer buffer;
        while (!closing()) {
            buffer.clear();
            boost::system::error_code ec;
            do {
                auto reading = ws_.async_read_some(buffer, kReadPieceBytes,
                                                   asio::bind_cancellation_slot(stop_reading_.slot(), use_tuple));
                auto [e, n] = co_await std::move(reading);
                ec = e;
                if (ec) break;
                protocol_.on_piece(buffer.size());
                if (closing()) break;
            } while (!ws_.is_message_done());
            if (closing()) break;
            if (ec) {
                if (ec != websocket::error::closed) {
                    logt->info("[session {}] connection from {} lost: {}", id_, peer_, ec.message());
                } else {
                    logt->info("[session {}] {} closed the connection before the end message", id_, peer_);
                }
                co_return;
            }
            const auto data = buffer.cdata();
            if (ws_.got_binary()) {
                auto handling = protocol_.on_audio({static_cast<const unsigned char*>(data.data()), data.size()});
                co_await std::move(handling);
            } else {
                const std::string text(static_cast<const char*>(data.data()), data.size());
                auto handling = protocol_.on_text(text);
                co_await std::move(handling);
            }
        }
        while (!close_done_) {
            close_wait_.expires_at(Clock::time_point::max());
            auto wait = close_wait_.async_wait(use_tuple);
            co_await std::move(wait);
        }
    }

    void fail(const std::string& message, bool client_fault = true) { protocol_.fail(message, client_fault); }

    // Ending: by the protocol, or closed for a newer connection.
    bool closing() const { return evicted_ || protocol_.closing(); }

    void request_close() {
        close_requested_ = true;
        wake_.cancel();
        guard_timer_.expires_after(kTeardownGuard);
        guard_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (ec || self->finished_) return;
            logt->info("[session {}] {} did not finish closing, dropping the connection", self->id_, self->peer_);
            beast::get_lowest_layer(self->ws_).close();
            // A read and a close stuck on each other inside Beast wait on no socket
            // operation, so closing the socket wakes neither: cancel both.
            self->stop_reading_.emit(asio::cancellation_type::terminal);
            self->stop_closing_.emit(asio::cancellation_type::terminal);
            self->end_close();
        });
    }

    // The close handshake is over (or abandoned): the session can end.
    void end_close() {
        close_done_ = true;
        close_wait_.cancel();
    }

    asio::awaitable<void> writer() {
        auto self = this->shared_from_this();
        auto writing = write_messages();
        co_await std::move(writing);
        end_close();
    }

    // Sends every queued message, then the close once one is asked for.
    asio::awaitable<void> write_messages() {
        for (;;) {
            while (!outbox_.empty()) {
                const std::string message = std::move(outbox_.front());
                outbox_.pop_front();
                ws_.text(true);
                auto writing = ws_.async_write(asio::buffer(message), use_tuple);
                auto [ec, n] = co_await std::move(writing);
                if (ec) {
                    logt->debug("[session {}] write failed: {}", id_, ec.message());
                    co_return;
                }
            }
            if (finished_) co_return;
            if (close_requested_) {
                // Beast failed the connection itself (a protocol error of the client):
                // it sent its own close frame, and there is nothing left to close.
                if (!ws_.is_open()) co_return;
                auto closing = ws_.async_close(websocket::close_code::normal,
                                               asio::bind_cancellation_slot(stop_closing_.slot(), use_tuple));
                auto [ec] = co_await std::move(closing);
                if (ec) logt->debug("[session {}] close failed: {}", id_, ec.message());
                co_return;
            }
            wake_.expires_at(Clock::time_point::max());
            auto wait = wake_.async_wait(use_tuple);
            co_await std::move(wait);
        }
    }

    asio::awaitable<void> watchdog() {
        auto self = this->shared_from_this();
        const auto idle = state_->options.idle_timeout;
        while (!finished_ && !closing()) {
            if (protocol_.decoding()) {
                idle_timer_.expires_after(idle);
            } else {
                idle_timer_.expires_at(protocol_.last_activity() + idle);
            }
            auto wait = idle_timer_.async_wait(use_tuple);
            co_await std::move(wait);
            if (finished_ || closing()) co_return;
            if (!protocol_.decoding() && Clock::now() >= protocol_.last_activity() + idle) {
                fail(fmt::format("no data from the client for {} seconds",
                                 std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
                co_return;
            }
        }
    }

    // The start message must be complete by a fixed time after the upgrade, and the
    // whole connection is bounded in time: neither moves with the client's activity,
    // so bytes trickled in to keep the idle timer happy hold nothing for long.
    asio::awaitable<void> deadlines() {
        auto self = this->shared_from_this();
        const auto& opts = state_->options;
        deadline_timer_.expires_at(upgraded_at_ + opts.start_timeout);
        auto start_wait = deadline_timer_.async_wait(use_tuple);
        co_await std::move(start_wait);
        if (finished_ || closing()) co_return;
        if (!protocol_.start_received()) {
            fail(fmt::format("no start message within {} seconds",
                             std::chrono::duration_cast<std::chrono::seconds>(opts.start_timeout).count()));
            co_return;
        }
        deadline_timer_.expires_at(upgraded_at_ + opts.session_limit());
        auto limit_wait = deadline_timer_.async_wait(use_tuple);
        co_await std::move(limit_wait);
        if (finished_ || closing()) co_return;
        fail(fmt::format("session longer than the limit of {} seconds", opts.session_limit().count()));
    }

    // This connection no longer counts against the limit of connections not started.
    // Counts this connection, closed for a newer one, among those in their close
    // handshake, unless there are enough of them already.
    bool may_close_slowly() {
        std::lock_guard lock(state_->mutex);
        if (state_->evicted_closing >= state_->options.max_pending) return false;
        ++state_->evicted_closing;
        admission_->closing = true;
        return true;
    }

    // (Once closed for a newer connection it counts nowhere already.)
    void leave_pending() {
        std::lock_guard lock(state_->mutex);
        stop_waiting(*state_, *admission_);
    }

    std::shared_ptr<ServerState> state_;
    const std::uint64_t id_;
    const std::string peer_;
    const std::shared_ptr<Admission> admission_;  // guarded by state_->mutex
    Stream ws_;
    asio::steady_timer wake_;                 // wakes the writer
    asio::steady_timer close_wait_;           // wakes the read loop once the close is over
    asio::cancellation_signal stop_reading_;  // used by the teardown guard only
    asio::cancellation_signal stop_closing_;
    asio::steady_timer idle_timer_;
    asio::steady_timer deadline_timer_;
    asio::steady_timer guard_timer_;
    std::list<std::weak_ptr<SessionBase>>::iterator registration_;

    bool upgraded_ = false;
    bool close_requested_ = false;
    bool close_done_ = false;  // the writer has closed, or given up
    bool finished_ = false;
    bool evicted_ = false;  // closed for a newer connection
    Clock::time_point upgraded_at_ = Clock::now();
    std::deque<std::string> outbox_;
    SessionProtocol protocol_;
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Logs a connection dropped after the accept, or closed for a newer one, or counts it
// when one was logged recently. Called with the state's mutex held.
void note_drop(ServerState& state, const std::string& why) {
    const auto now = Clock::now();
    if (state.last_drop_log != Clock::time_point{} && now - state.last_drop_log < kDropLogEvery) {
        ++state.drops_unlogged;
        return;
    }
    if (state.drops_unlogged > 0) {
        logt->warn("{}; {} more connections were dropped or closed for newer ones since the last such message", why,
                   state.drops_unlogged);
    } else {
        logt->warn("{}", why);
    }
    state.last_drop_log = now;
    state.drops_unlogged = 0;
}

// Makes room for a connection from `address` (`peer`): when its address or the
// pending budget is full, the oldest connection that has not started (of that
// address, or of any) goes, and stops counting at once. Started sessions are never
// closed for this: when they fill the address, the new connection is refused (false).
// Called with the state's mutex held; `evicted` gets the connections to close once it
// is released.
bool make_room(ServerState& state, const std::string& address, const std::string& peer,
               std::vector<std::shared_ptr<SessionBase>>& evicted) {
    const auto& opts = state.options;
    const auto from_address = state.per_address.find(address);
    if (opts.max_per_address != 0 && from_address != state.per_address.end() &&
        from_address->second >= opts.max_per_address) {
        const auto oldest = std::find_if(state.waiting.begin(), state.waiting.end(),
                                         [&](const auto& a) { return a->address == address; });
        if (oldest == state.waiting.end()) {
            note_drop(state, fmt::format("{} connections open from {}, all of them in a session, dropping the "
                                         "connection from {}",
                                         from_address->second, address, peer));
            return false;
        }
        note_drop(state, fmt::format("{} connections open from {}, closing the oldest that has not started ({}) for "
                                     "the connection from {}",
                                     from_address->second, address, (*oldest)->peer, peer));
        evicted.push_back(evict(state, *oldest));
    }
    if (opts.max_pending == 0) return false;
    while (state.waiting.size() >= opts.max_pending) {
        note_drop(state, fmt::format("{} connections are waiting for their start message, closing the oldest ({}) "
                                     "for the connection from {}",
                                     state.waiting.size(), state.waiting.front()->peer, peer));
        evicted.push_back(evict(state, state.waiting.front()));
    }
    return true;
}

void start_session(const std::shared_ptr<ServerState>& state, tcp::socket socket) {
    boost::system::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    // Every message is small and due at once: without this, a message written while
    // the previous one is unacknowledged (an error and then the close, a partial and
    // then the next) waits for the client's delayed acknowledgement, about 40 ms.
    socket.set_option(tcp::no_delay(true), ec);
    auto admission = std::make_shared<Admission>();
    admission->address = ep.address().to_string();
    admission->peer = ep.address().is_v6() ? fmt::format("[{}]:{}", admission->address, ep.port())
                                           : fmt::format("{}:{}", admission->address, ep.port());
    // Released after the mutex: the last reference to a connection may destroy it,
    // which takes the mutex.
    std::vector<std::shared_ptr<SessionBase>> evicted;
    std::list<std::weak_ptr<SessionBase>>::iterator it;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return;  // the socket closes as it goes
        if (!make_room(*state, admission->address, admission->peer, evicted)) return;
        ++state->per_address[admission->address];
        admission->place = state->waiting.insert(state->waiting.end(), admission);
        id = state->next_id++;
        it = state->sessions.insert(state->sessions.end(), std::weak_ptr<SessionBase>());
    }
    for (const auto& old : evicted) {
        if (old) old->close_for_newer();
    }
    evicted.clear();
    // Only the accept loop starts sessions, one at a time: nothing can evict this one
    // before it is known to its admission below.
    auto launch = [&](auto session) {
        session->set_registration(it);
        {
            std::lock_guard lock(state->mutex);
            *it = session;
            admission->session = session;
        }
        auto ex = session->executor();
        asio::co_spawn(ex, session->run(), decltype(session)::element_type::log_exception);
    };
    if (state->tls) {
        launch(std::make_shared<Session<TlsStream>>(state, id, admission, std::move(socket), *state->tls));
    } else {
        launch(std::make_shared<Session<PlainStream>>(state, id, admission, std::move(socket)));
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state, tcp::acceptor& acceptor, Runtime& runtime) {
    for (;;) {
        const auto strand = runtime.make_strand();
        auto accepting = acceptor.async_accept(strand, use_tuple);
        auto [ec, socket] = co_await std::move(accepting);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            logt->warn("accept failed: {}", ec.message());
            // Out of file descriptors and the like: do not spin.
            const auto ex = co_await asio::this_coro::executor;
            asio::steady_timer pause(ex, 100ms);
            auto wait = pause.async_wait(use_tuple);
            co_await std::move(wait);
            continue;
        }
        start_session(state, std::move(socket));
    }
    std::lock_guard lock(state->mutex);
    state->accepting = false;
    state->changed.notify_all();
}

}  // namespace

struct Server::Impl {
    std::shared_ptr<ServerState> state;
    std::unique_ptr<Runtime> runtime;  // declared before the acceptor: outlives it
    asio::any_io_executor acceptor_strand;
    std::optional<tcp::acceptor> acceptor;
    std::string url;
    std::uint16_t port = 0;
    bool stopped = false;
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(const ServerOptions& options, const ModelState& model) {
    std::unique_ptr<Server> server(new Server());
    auto& impl = *server->impl_;
    impl.state = std::make_shared<ServerState>(options, model);
    auto& state = *impl.state;

    if (options.tls()) {
        try {
            state.tls.emplace(ssl::context::tls_server);
            state.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
            state.tls->use_certificate_chain_file(options.cert_file.string());
            state.tls->use_private_key_file(options.key_file.string(), ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            return Error::with_cause(fmt::format("Failed to load the TLS certificate {} and key {}",
                                                 options.cert_file.string(), options.key_file.string()),
                                     e.code().message());
        }
    }

    impl.runtime = std::make_unique<Runtime>();
    impl.acceptor_strand = impl.runtime->make_strand();
    const auto listen_error = [&](const boost::system::error_code& ec) {
        return Error::with_cause(fmt::format("Failed to listen on {}:{}", options.host, options.port), ec.message());
    };
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    {
        tcp::resolver resolver(impl.acceptor_strand);
        auto results = resolver.resolve(options.host, std::to_string(options.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, ec);
        if (ec) return listen_error(ec);
        if (results.empty()) return listen_error(asio::error::host_not_found);
        endpoint = results.begin()->endpoint();
    }
    impl.acceptor.emplace(impl.acceptor_strand);
    auto& acceptor = *impl.acceptor;
    if (acceptor.open(endpoint.protocol(), ec)) return listen_error(ec);
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) return listen_error(ec);
    if (acceptor.bind(endpoint, ec)) return listen_error(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) return listen_error(ec);
    impl.port = acceptor.local_endpoint(ec).port();
    if (ec) return listen_error(ec);

    const std::string host = endpoint.address().is_v6() ? "[" + options.host + "]" : options.host;
    impl.url = fmt::format("{}://{}:{}/", options.tls() ? "wss" : "ws", host, impl.port);

    state.accepting = true;
    asio::co_spawn(impl.acceptor_strand, accept_loop(impl.state, acceptor, *impl.runtime), [](std::exception_ptr ep) {
        if (ep) logt->error("The accept loop failed");
    });
    logt->info("listening on {} with {} recognisers, at most {} s of audio per session", impl.url, options.max_sessions,
               options.max_seconds);
    if (!endpoint.address().is_loopback()) {
        if (!options.token) {
            logt->warn("listening on {} without an access token: anyone who can reach this address can use it",
                       options.host);
        } else if (!options.tls()) {
            logt->warn("listening on {} without TLS: the access token crosses the network in clear", options.host);
        }
    }
    return server;
}

const std::string& Server::url() const { return impl_->url; }

std::uint16_t Server::port() const { return impl_->port; }

std::size_t Server::open_connections() const {
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->sessions.size();
}

void Server::stop(std::chrono::milliseconds grace) {
    auto& impl = *impl_;
    if (impl.stopped || !impl.runtime) return;
    impl.stopped = true;
    auto& state = *impl.state;
    std::vector<std::shared_ptr<SessionBase>> live;
    {
        std::lock_guard lock(state.mutex);
        state.stopping = true;
        for (auto& weak : state.sessions) {
            if (auto s = weak.lock()) live.push_back(std::move(s));
        }
    }
    asio::dispatch(impl.acceptor_strand, [&impl] {
        boost::system::error_code ignored;
        impl.acceptor->close(ignored);
    });
    for (auto& s : live) s->shut_down();
    live.clear();
    {
        std::unique_lock lock(state.mutex);
        const bool done =
            state.changed.wait_for(lock, grace, [&] { return state.sessions.empty() && !state.accepting; });
        if (!done) logt->warn("{} connections still open at shutdown, dropping them", state.sessions.size());
        // Every session has been told to end, so jobs still queued return at once; one
        // that is running (a long final decode) is waited for: its result is posted to
        // the runtime, which must still be there.
        if (state.decode_jobs > 0) {
            logt->info("waiting for {} recognition jobs to end", state.decode_jobs);
            state.changed.wait(lock, [&] { return state.decode_jobs == 0; });
        }
    }
    impl.runtime->shutdown(std::chrono::milliseconds(500));
    // Everything tied to the io_context goes before it.
    impl.acceptor.reset();
    impl.acceptor_strand = {};
    impl.runtime.reset();
    logt->info("stopped");
}

}  // namespace sotto::server

/*
 * Runs one client session as a phase machine that goes from awaiting the start message, through
 * streaming, to closing. Messages that pass the checks become jobs posted to the leased
 * recogniser's thread, and the coroutine that posted a job resumes on the session's executor with
 * its result. Jobs read the shared cancel flag, and the audio job also keeps its decode state
 * between pieces; the phase, sample count and lease stay with the executor side. A session can
 * close while a job runs, so each coroutine looks at the phase again after waiting.
 */
#include "server/session_protocol.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asr_selfhost/protocol.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "server/message_errors.hpp"
#include "server/server.hpp"
#include "server/token.hpp"

namespace sotto::server {

namespace asio = boost::asio;
using asr_selfhost::ClientFrame;
using asr_selfhost::ServerFrame;

namespace {

LogTarget logt("sotto::server");

// The hypothesis is looked at after every 200 ms of audio; a changed one is sent.
constexpr std::size_t kPartialEverySamples = kSampleRate / 5;

// A client-provided text made safe for a log line or an error message: valid UTF-8,
// no control characters, at most `max_bytes` long.
std::string printable(std::string_view text, std::size_t max_bytes) {
    const bool cut = text.size() > max_bytes;
    std::string out = to_utf8_lossy(text.substr(0, max_bytes));
    if (cut) {
        // The cut may have split a character, which became U+FFFD: acceptable.
        out += "...";
    }
    // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
    // negative there, compare below 0x20 and be blanked.
    for (auto& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return out;
}

// What a recogniser's thread runs. The job count is the first member, so it is
// destroyed last: the job and the handler hold the connection, which must be gone
// before the count lets the server's network runtime go. A lambda's captures are
// destroyed in no specified order.
template <class R, class Handler>
struct PoolJob {
    std::shared_ptr<void> counted;
    std::function<R(Recognizer&)> job;
    // Held by pointer because an asio completion handler may be move-only, while the job stays
    // copyable.
    std::shared_ptr<Handler> handler;
    asio::any_io_executor executor;
    std::shared_ptr<std::atomic<bool>> cancelled;

    void operator()(Recognizer& r) const {
        // A cancelled job skips the recogniser but still posts a result, since the coroutine
        // waiting for it would otherwise never resume. The handler is posted, not called here, so
        // that the session continues on its own executor and not on the recogniser's thread.
        R result = cancelled->load() ? R(Error("the session has ended")) : job(r);
        asio::post(executor, [h = handler, result = std::move(result)]() mutable { (*h)(std::move(result)); });
    }
};

}  // namespace

// What the recogniser's thread keeps between the pieces of one session's audio.
struct SessionProtocol::DecodeState {
    // Samples fed since the hypothesis was last looked at. It is below kPartialEverySamples
    // whenever a new slice is measured, so a slice is never empty.
    std::size_t since_check = 0;
    std::string last_partial;
};

// The initiation that async_initiate calls with the completion handler: it wraps job and handler
// in a PoolJob and posts that to the leased recogniser.
template <class R>
struct SessionProtocol::Initiate {
    SessionProtocol* session;
    const std::function<R(Recognizer&)>* job;

    template <class Handler>
    void operator()(Handler&& handler) const {
        using Held = std::decay_t<Handler>;
        // Needs a lease, which on_start takes before its first job and the phase checks ensure for
        // later ones. The job is copied here, so the caller's object is not needed after this.
        session->lease_->post(PoolJob<R, Held>{session->link_.count_job(), *job,
                                               std::make_shared<Held>(std::forward<Handler>(handler)),
                                               session->executor_, session->cancelled_});
    }
};

SessionProtocol::SessionProtocol(SessionLink& link, const ServerOptions& options, const ModelState& model,
                                 asio::any_io_executor executor, std::uint64_t id, std::string peer)
    : link_(link),
      options_(options),
      model_(model),
      executor_(std::move(executor)),
      id_(id),
      peer_(std::move(peer)),
      decode_(std::make_shared<DecodeState>()),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

SessionProtocol::~SessionProtocol() { end(); }

void SessionProtocol::end() {
    // Raised before the lease goes back, so this session's queued jobs find it set. Nothing is
    // sent, and a second call, as from the destructor, changes nothing.
    cancelled_->store(true);
    lease_.reset();
}

void SessionProtocol::on_piece(std::size_t buffered) {
    touch();
    // A message of exactly 1048576 bytes still passes; one byte more ends the session.
    if (buffered > kMaxMessageBytes) fail(fmt::format("message larger than the limit of {} bytes", kMaxMessageBytes));
}

asio::awaitable<void> SessionProtocol::on_text(const std::string& text) {
    if (phase_ == Phase::Closing) co_return;
    auto frame = asr_selfhost::parse_client_frame(text);
    if (!frame) {
        // The parser's own message may quote the text, token included.
        fail("invalid message: " + invalid_message_reason(text));
        co_return;
    }
    if (const auto* start = std::get_if<ClientFrame::Start>(&frame->value)) {
        // The phase stays AwaitingStart while on_start waits for the recogniser, so the flag is
        // what catches a second start in that time.
        if (phase_ != Phase::AwaitingStart || start_received_) {
            fail("unexpected start message: the session has already started");
            co_return;
        }
        start_received_ = true;
        link_.started();
        auto starting = on_start(start->lang, start->token);
        co_await std::move(starting);
    } else {
        if (phase_ == Phase::AwaitingStart) {
            fail("end message before the start message");
            co_return;
        }
        auto ending = on_end();
        co_await std::move(ending);
    }
}

asio::awaitable<void> SessionProtocol::on_start(const std::string& lang_given, const std::string& token) {
    // Without a configured token, whatever the client sends is ignored. The check comes before a
    // recogniser is leased, so a refused client never occupies one.
    if (options_.token && !token_matches(*options_.token, token)) {
        fail(token.empty() ? "access token required" : "invalid access token");
        co_return;
    }
    // Until the neural model is ready, English can be had from the fallback.
    auto pick = model_.acquire(lang_given);
    if (!pick.has_pool) {
        fail(ModelState::not_ready_message(pick.view), false);
        co_return;
    }
    if (!pick.lease) {
        fail(fmt::format("server busy: all {} recognition sessions are in use, try again later", pick.pool_size));
        co_return;
    }
    const bool fallback = pick.fallback;
    lease_.emplace(std::move(*pick.lease));
    const auto lang = printable(lang_given, 64);
    const std::function<Status(Recognizer&)> start_job = [lang](Recognizer& r) { return r.start(lang); };
    auto starting = on_recognizer<Status>(start_job);
    auto started = co_await std::move(starting);
    // The session may have been failed during the wait; its error is already queued, and nothing
    // may follow it.
    if (phase_ == Phase::Closing) co_return;
    if (!started) {
        logt->error("[session {}] {:#}", id_, started.error());
        fail("recognition failed: the recogniser could not start");
        co_return;
    }
    phase_ = Phase::Streaming;
    logt->info("[session {}] {} started (language \"{}\", recogniser {}{})", id_, peer_, lang, lease_->index(),
               fallback ? " of the English fallback" : "");
    link_.send(asr_selfhost::serialize_server_frame(ServerFrame::ready()));
}

asio::awaitable<void> SessionProtocol::on_audio(std::span<const unsigned char> bytes) {
    if (phase_ == Phase::AwaitingStart) {
        fail("audio before the start message");
        co_return;
    }
    if (phase_ == Phase::Closing) co_return;
    if (bytes.size() % 2 != 0) {
        fail(fmt::format("audio message of {} bytes: audio must be whole 16-bit samples", bytes.size()));
        co_return;
    }
    const std::size_t count = bytes.size() / 2;
    // Widened to 64 bits before multiplying. At 16 kHz a limit of 60 seconds gives 960000 samples,
    // and audio of exactly that length is accepted.
    const std::uint64_t limit = std::uint64_t{options_.max_seconds} * kSampleRate;
    if (samples_ + count > limit) {
        fail(fmt::format("audio longer than the limit of {} seconds", options_.max_seconds));
        co_return;
    }
    if (count == 0) co_return;
    samples_ += count;
    // The job runs on another thread, so it gets its own copy of the bytes, shared so that copying
    // the job does not copy the audio.
    auto samples = std::make_shared<std::vector<std::int16_t>>(count);
    // Low byte first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF becomes -1.
    for (std::size_t i = 0; i < count; ++i) {
        (*samples)[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    }
    // `held` keeps the session alive for the captured `this`, which the recogniser's thread only
    // passes on to the posted send_partial.
    const std::function<Status(Recognizer&)> feed_job = [this, samples, dec = decode_, held = link_.hold(),
                                                         executor = executor_,
                                                         cancelled = cancelled_](Recognizer& r) -> Status {
        std::span<const std::int16_t> rest(*samples);
        while (!rest.empty()) {
            // A session that ended stops here rather than decode a megabyte of audio.
            if (cancelled->load()) return Error("the session has ended");
            // Slices end on the 200 ms mark, whatever the message size. With 3000 samples since
            // the last check and 1000 arriving, 200 are fed to reach 3200, the hypothesis is
            // checked, then the other 800 are fed and counted towards the next check.
            const std::size_t n = std::min(rest.size(), kPartialEverySamples - dec->since_check);
            if (auto st = r.feed(rest.first(n)); !st) return st;
            rest = rest.subspan(n);
            dec->since_check += n;
            if (dec->since_check < kPartialEverySamples) continue;
            dec->since_check = 0;
            auto hyp = r.partial();
            if (!hyp.empty() && hyp != dec->last_partial) {
                dec->last_partial = hyp;
                // Posted ahead of the job's own result, so on a strand the partials go out before
                // the session moves on to its next message.
                asio::post(executor, [this, held, hyp = std::move(hyp)] { send_partial(hyp); });
            }
        }
        return {};
    };
    auto feeding = on_recognizer<Status>(feed_job);
    auto fed = co_await std::move(feeding);
    // A job cut short by closing also returns an error, which must not be logged as a recogniser
    // failure.
    if (phase_ != Phase::Streaming) co_return;
    if (!fed) {
        logt->error("[session {}] {:#}", id_, fed.error());
        fail("recognition failed: the recogniser could not decode the audio");
    }
}

void SessionProtocol::send_partial(const std::string& text) {
    // A partial posted before the session closed can arrive here afterwards; dropping it keeps the
    // error or final text the last message.
    if (phase_ != Phase::Streaming) return;
    logt->debug("[session {}] partial: {}", id_, text);
    link_.send(asr_selfhost::serialize_server_frame(ServerFrame::partial(text)));
}

asio::awaitable<void> SessionProtocol::on_end() {
    logt->debug("[session {}] end of audio, finishing the utterance", id_);
    const std::function<Result<std::string>(Recognizer&)> finish_job = [](Recognizer& r) { return r.finish(); };
    auto finishing = on_recognizer<Result<std::string>>(finish_job);
    auto result = co_await std::move(finishing);
    if (phase_ != Phase::Streaming) co_return;
    if (!result) {
        logt->error("[session {}] {:#}", id_, result.error());
        fail("recognition failed: the recogniser could not finish the utterance");
        co_return;
    }
    // Free the recogniser before the client hears the result, so that a client
    // starting its next session right away finds it available.
    lease_.reset();
    phase_ = Phase::Closing;
    logt->info("[session {}] {} finished: {:.2f} s of audio, final text of {} bytes", id_, peer_,
               static_cast<double>(samples_) / kSampleRate, result->size());
    logt->debug("[session {}] final: {}", id_, *result);
    link_.send(asr_selfhost::serialize_server_frame(ServerFrame::final_text(*result)));
    link_.close();
}

// Runs `job` on the session's recogniser thread and resumes here with its result.
// (`job` is a named object: see sotto_asio_coroutines.)
template <class R>
asio::awaitable<R> SessionProtocol::on_recognizer(const std::function<R(Recognizer&)>& job) {
    // The count and both touches let the connection tell a session busy decoding from one whose
    // client is silent.
    ++decoding_;
    touch();
    const Initiate<R> initiate{this, &job};
    auto running = asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(initiate, asio::use_awaitable);
    R result = co_await std::move(running);
    --decoding_;
    touch();
    co_return result;
}

void SessionProtocol::fail(const std::string& message, bool client_fault) {
    if (phase_ == Phase::Closing) return;
    if (client_fault) {
        logt->warn("[session {}] {}: {}", id_, peer_, message);
    } else {
        logt->info("[session {}] {}: {}", id_, peer_, message);
    }
    // Closing is set first, so a repeated call returns early and only one error goes out. The
    // recogniser is released before the client hears of the failure, and close comes last because
    // it lets queued messages out first.
    phase_ = Phase::Closing;
    cancelled_->store(true);
    lease_.reset();
    link_.send(asr_selfhost::serialize_server_frame(ServerFrame::error(message)));
    link_.close();
}

}  // namespace sotto::server

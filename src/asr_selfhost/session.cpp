/*
 * Runs one recognition session against a self-hosted server. connect_and_handshake yields a
 * connection only after the server has answered the start message with ready, and run_session
 * tries it a second time if it fails. From then on run_session sends the audio and the end
 * message, while reader_task reads replies through its own handle on the same connection and emits
 * transcripts. The two meet in a shared ReaderState: the reader's completion handler marks it
 * finished, and the session waits for that, for a limited time, before it starts the close and
 * emits Finished.
 */
#include "asr_selfhost/session.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asr_selfhost/protocol.hpp"
#include "common/duration_text.hpp"
#include "common/log.hpp"
#include "session/reader_state.hpp"

namespace sotto::asr_selfhost {

namespace asio = boost::asio;

namespace {

LogTarget logt("sotto::asr_selfhost");

// Counts the first try too, so there is one retry and one pause.
constexpr int kMaxAttempts = 2;
// Hands the error code back as a value, so a failed or cancelled wait does not throw out of the
// coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Sends an event, waiting for room; a receiver that is gone is ignored.
asio::awaitable<void> emit(const EventSender& events, AsrSessionEvent event) {
    // The sender is held by reference, so the returned awaitable must be awaited while the
    // caller's sender still exists. The callers here await it at once. While it waits for room,
    // the caller stands still too, so a slow receiver also slows the reading.
    asio::awaitable<bool> sending = events.send(std::move(event));
    (void)co_await std::move(sending);
}

// Reads until a final result, a server error, a close or a failed read. The parameters are copies
// because the task is spawned on its own and can outlive run_session, for example when the wait
// for results runs out. It never emits Finished; that is left to the session.
asio::awaitable<void> reader_task(net::WsConnection conn, EventSender events) {
    for (;;) {
        asio::awaitable<net::ReadResult> reading = conn.read();
        const net::ReadResult r = co_await std::move(reading);
        switch (r.status) {
            case net::ReadResult::Status::Ended: co_return;
            case net::ReadResult::Status::TimedOut: continue;  // not used without a time-out
            case net::ReadResult::Status::Failed: {
                // The error may be absent even on a failed read, hence the fallback text.
                const std::string err = r.error ? r.error->full() : std::string("unknown error");
                logt->error("read error: {}", err);
                {
                    asio::awaitable<void> sent =
                        emit(events, AsrSessionEvent::error(fmt::format("read error: {}", err)));
                    co_await std::move(sent);
                }
                co_return;
            }
            case net::ReadResult::Status::Message: break;
        }
        const net::Message& m = r.message;
        // An orderly close sends no event; the session learns of it only through the end of this
        // task.
        if (m.kind == net::MessageKind::Close) {
            logt->debug("server closed connection");
            co_return;
        }
        if (m.kind != net::MessageKind::Text) continue;  // binary, ping, pong
        auto frame = parse_server_frame(m.data);
        // One bad message is logged and skipped so that later results still arrive. During the
        // handshake the same thing is fatal.
        if (!frame) {
            logt->warn("unparseable frame: {} ({})", net::escape_server_text(m.data),
                       net::escape_server_text(frame.error().message()));
            continue;
        }
        if (const auto* p = std::get_if<ServerFrame::Partial>(&frame->value)) {
            // Empty partials are dropped, but an empty final is still sent below, since it marks
            // the end of the results.
            if (!p->text.empty()) {
                asio::awaitable<void> sent = emit(events, AsrSessionEvent::transcript(p->text, false));
                co_await std::move(sent);
            }
        } else if (const auto* f = std::get_if<ServerFrame::Final>(&frame->value)) {
            {
                asio::awaitable<void> sent = emit(events, AsrSessionEvent::transcript(f->text, true));
                co_await std::move(sent);
            }
            // Whatever the server sends after the final result is not read by this task.
            co_return;
        } else if (const auto* e = std::get_if<ServerFrame::Error>(&frame->value)) {
            {
                asio::awaitable<void> sent = emit(events, AsrSessionEvent::error(net::escape_server_text(e->message)));
                co_await std::move(sent);
            }
            co_return;
        } else {
            // The handshake has already consumed the first ready, so this one changes nothing and
            // reading goes on.
            logt->debug("ignoring duplicate ready frame");
        }
    }
}

// Sends the close message and waits (bounded) for the server's reply; the outcome
// only reaches the debug log.
asio::awaitable<void> close_connection(net::WsConnection conn) {
    // A failure here does not affect the session's outcome, because run_session starts this only
    // after the wait for results is over.
    asio::awaitable<Status> closing = conn.close();
    if (auto st = co_await std::move(closing); !st) {
        logt->debug("close failed: {}", st.error().full());
    }
}

}  // namespace

// Makes a single attempt and returns each failure as an Error that says which step broke. The
// parameters are copies, so run_session can pass the same values again for its next attempt.
asio::awaitable<Result<net::WsConnection>> connect_and_handshake(std::string url, std::string language,
                                                                 std::string token, SessionOptions options) {
    auto parsed = net::parse_ws_url(url);
    if (!parsed) co_return Error::wrap(fmt::format("Invalid selfhost url: {}", url), parsed.error());

    net::ConnectOptions connect_options;
    connect_options.timeout = options.connect_timeout;
    connect_options.close_timeout = options.close_timeout;
    connect_options.send_timeout = options.send_timeout;
    if (parsed->tls) {
        auto tls = net::TlsContext::create();
        if (!tls) co_return Error::wrap("build TLS connector", tls.error());
        if (auto st = tls->add_root_pem(pinned_cert_pem()); !st) {
            co_return Error::wrap("parse bundled TLS certificate", st.error());
        }
        if (auto st = tls->add_root_pem(options.extra_root_pem); !st) {
            co_return Error::wrap("parse extra TLS certificate", st.error());
        }
        connect_options.tls = std::move(*tls);
    }

    asio::awaitable<net::ConnectResult> connecting =
        net::WsConnection::connect(std::move(*parsed), std::move(connect_options));
    auto connected = co_await std::move(connecting);
    if (!connected.ok()) {
        // Uses url for the text because *parsed has been moved into the connect call.
        co_return Error::wrap(fmt::format("Failed to connect selfhost server at {}", url), *connected.error);
    }
    net::WsConnection conn = std::move(connected.connection);

    // The start message has to go first: the server's answer to it decides whether any audio is
    // sent.
    asio::awaitable<Status> sending = conn.send_text(serialize_client_frame(ClientFrame::start(language, token)));
    if (auto st = co_await std::move(sending); !st) {
        co_return Error::wrap("Failed to send start frame", st.error());
    }

    // Limited by ready_timeout, unlike the reader's later reads. Only one message is read, so the
    // very first one must be the reply.
    asio::awaitable<net::ReadResult> reading = conn.read(options.ready_timeout);
    const net::ReadResult r = co_await std::move(reading);
    switch (r.status) {
        case net::ReadResult::Status::TimedOut:
            co_return Error(fmt::format("no reply to the start frame within {}", duration_text(options.ready_timeout)));
        case net::ReadResult::Status::Ended: co_return Error("server closed before handshake");
        case net::ReadResult::Status::Failed:
            // An end of stream reported as a failed read gets the same message as Ended, since
            // both mean that the server hung up.
            if (r.eof) co_return Error("server closed before handshake");
            co_return Error(fmt::format("handshake read error: {}", r.error ? r.error->full() : "unknown error"));
        case net::ReadResult::Status::Message: break;
    }
    // A close or binary message here ends the attempt, whereas reader_task skips binary messages.
    if (r.message.kind != net::MessageKind::Text) {
        co_return Error(fmt::format("unexpected frame before ready: {}", net::debug_string(r.message)));
    }
    auto frame = parse_server_frame(r.message.data);
    if (!frame) {
        co_return Error(fmt::format("malformed handshake reply: {} ({})", net::escape_server_text(r.message.data),
                                    net::escape_server_text(frame.error().message())));
    }
    if (std::holds_alternative<ServerFrame::Ready>(frame->value)) {
        logt->info("server ready");
        co_return conn;
    }
    if (const auto* e = std::get_if<ServerFrame::Error>(&frame->value)) {
        co_return Error(fmt::format("server rejected handshake: {}", net::escape_server_text(e->message)));
    }
    // What remains is a partial or final result, which makes no sense before ready.
    co_return Error(fmt::format("unexpected handshake frame: {}", net::escape_server_text(r.message.data)));
}

asio::awaitable<Status> run_session(std::string url, std::string language, std::string token, AudioReceiver audio,
                                    EventSender events) {
    // An awaitable can be awaited once and only as an rvalue, hence the std::move here and at the
    // other awaits.
    asio::awaitable<Status> session = run_session(std::move(url), std::move(language), std::move(token),
                                                  std::move(audio), std::move(events), SessionOptions{});
    co_return co_await std::move(session);
}

// Returns an error, with no Finished event, if no attempt connects or if a send runs out of time.
// In the other cases it returns success and Finished is the last event it emits itself. A server
// error seen by the reader is reported as an event and does not change the returned status.
asio::awaitable<Status> run_session(std::string url, std::string language, std::string token, AudioReceiver audio,
                                    EventSender events, SessionOptions options) {
    // The retry timer, the reader and the closing task all use this executor. On a strand their
    // handlers therefore never run at the same time as this coroutine.
    const auto ex = co_await asio::this_coro::executor;
    logt->info("connecting to {}", url);

    std::optional<net::WsConnection> conn;
    std::optional<Error> last_error;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        asio::awaitable<Result<net::WsConnection>> connecting = connect_and_handshake(url, language, token, options);
        auto r = co_await std::move(connecting);
        // The kind of failure makes no difference: a rejected token is tried again just like a
        // refused connection.
        if (r) {
            if (attempt > 1) logt->info("connected on retry attempt {}", attempt);
            conn = std::move(*r);
            break;
        }
        logt->warn("connect attempt {}/{} failed: {:#}", attempt, kMaxAttempts, r.error());
        // Moves the error out, so it has to follow the log line that prints it. A later failure
        // replaces an earlier one.
        last_error = r.take_error();
        // No pause after the last attempt: try 1, wait retry_delay, try 2, then return.
        if (attempt < kMaxAttempts) {
            asio::steady_timer pause(ex, options.retry_delay);
            auto wait = pause.async_wait(use_tuple);
            co_await std::move(wait);
        }
    }
    // The loop runs at least once, so without a connection last_error is set.
    if (!conn) co_return std::move(*last_error);

    // The reader gets its own handle on the connection and its own event sender.
    auto state = std::make_shared<ReaderState>(ex);
    // finish is called from the completion handler rather than inside reader_task, so it also runs
    // when the reader ends by an exception and the session does not wait the full time for
    // nothing. The handler holds its own reference to the state, which may be needed after
    // run_session has returned.
    asio::co_spawn(ex, reader_task(*conn, events), [state](std::exception_ptr e) {
        log_task_exception(logt, "reader task", e);
        state->finish();
    });

    // A send that ran out of time has dropped the connection: the server stopped
    // reading, so nothing more will come from it. That ends the session with the error.
    {
        // Dropping the receiver after the loop lets the audio forwarder end at once
        // if sending failed while audio was still coming.
        AudioReceiver input = std::move(audio);
        for (;;) {
            asio::awaitable<std::optional<AudioChunk>> receiving = input.recv();
            auto chunk = co_await std::move(receiving);
            // No chunk means that the audio has ended, and the end message can follow.
            if (!chunk) break;
            asio::awaitable<Status> sending = conn->send_binary(std::move(*chunk));
            if (auto st = co_await std::move(sending); !st) {
                logt->error("send audio failed: {}", st.error().full());
                if (conn->send_timed_out()) co_return Error::wrap("Failed to send audio data", st.error());
                // Other send failures only stop the audio. The server may already have sent a
                // result or an error, so the session still tries the end message and waits for the
                // reader.
                break;
            }
        }
    }

    // Each audio send was awaited before the next, so this message follows the last chunk on the
    // wire.
    asio::awaitable<Status> sending_end = conn->send_text(serialize_client_frame(ClientFrame::end()));
    if (auto st = co_await std::move(sending_end); !st) {
        logt->warn("send end frame failed: {}", st.error().full());
        if (conn->send_timed_out()) co_return Error::wrap("Failed to send end frame", st.error());
    }

    asio::awaitable<bool> reader_ended = state->wait_finished(options.reader_wait);
    // Running out of time is not a failure of the session: it still closes, emits Finished and
    // returns success.
    if (!co_await std::move(reader_ended)) logt->warn("reader task timed out, dropping");

    // The closing handshake completes in the background, bounded by close_timeout:
    // Finished does not wait for a server that is slow to answer it.
    asio::co_spawn(ex, close_connection(std::move(*conn)), asio::detached);
    // The move leaves the optional holding an emptied handle; the reset removes it, so the closing
    // task owns what this function had.
    conn.reset();

    {
        // Comes after the wait, so when the reader ended in time its transcripts and errors were
        // all sent before Finished.
        asio::awaitable<void> sent = emit(events, AsrSessionEvent::finished());
        co_await std::move(sent);
    }
    logt->info("session completed");
    co_return Status{};
}

}  // namespace sotto::asr_selfhost

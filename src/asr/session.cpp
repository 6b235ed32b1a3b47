/*
 * Runs one recognition over a WebSocket: connect, send the request frame, stream the audio, wait
 * for the last results. Once the request is out, a separate reader coroutine turns server messages
 * into events while the session itself keeps sending audio. The two share a ReaderState, through
 * which the reader reports that it is done and the session that it has stopped waiting, and a
 * cancellation signal. Failures to connect or send come back as the returned Status; read errors
 * and server errors travel as events. The run_session overloads differ only in which options they
 * leave at their defaults.
 */
#include "asr/session.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asr/connect_id.hpp"
#include "asr/protocol.hpp"
#include "common/duration_text.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "net/ws_client.hpp"
#include "session/reader_state.hpp"

#ifndef SOTTO_VOLCANO_HOST
#error "SOTTO_VOLCANO_HOST must be defined by the build"
#endif

namespace sotto::asr {

namespace asio = boost::asio;

namespace {

LogTarget logt("sotto::asr");

// The range leaves out control characters, DEL and every byte of a multi-byte UTF-8 character. An
// empty string passes.
bool is_printable_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// Handles everything the server sends until a final result, a server error, a read
// error, a close message or the end of the stream.
asio::awaitable<void> read_loop(net::WsConnection conn, EventSender events, std::shared_ptr<ReaderState> state) {
    for (;;) {
        asio::awaitable<net::ReadResult> read = conn.read();
        net::ReadResult r = co_await std::move(read);
        // The session may have stopped waiting while this read was pending; whatever the read
        // brought is then dropped instead of becoming a late event.
        if (state->given_up()) co_return;
        switch (r.status) {
            case net::ReadResult::Status::Message: break;
            case net::ReadResult::Status::Ended: co_return;
            // Silence from the server does not end the reader. What bounds it is wait_for_reader,
            // once the audio has been sent.
            case net::ReadResult::Status::TimedOut: continue;
            case net::ReadResult::Status::Failed: {
                const Error err = r.error.value_or(Error("unknown read error"));
                logt->error("WebSocket read error: {}", err);
                asio::awaitable<bool> send =
                    events.send(AsrSessionEvent::error(fmt::format("WebSocket error: {}", err)));
                (void)co_await std::move(send);
                co_return;
            }
        }
        const net::Message& msg = r.message;
        switch (msg.kind) {
            case net::MessageKind::Binary: {
                const auto* p = reinterpret_cast<const std::uint8_t*>(msg.data.data());
                auto parsed = parse_server_response({p, msg.data.size()});
                if (parsed) {
                    logt->debug("ASR response: text_len={}, is_final={}", parsed->text.size(), parsed->is_final);
                    const bool is_final = parsed->is_final;
                    // Responses without text produce no event, but a final one still ends the loop
                    // below.
                    if (!parsed->text.empty()) {
                        asio::awaitable<bool> send =
                            events.send(AsrSessionEvent::transcript(std::move(parsed->text), is_final));
                        (void)co_await std::move(send);
                    }
                    if (is_final) co_return;
                } else if (parsed.error().message().find("Server error") != std::string::npos) {
                    // Reached for an error frame, including a truncated one, because
                    // parse_server_response starts both messages with "Server error". Changing
                    // that wording there would send these errors to the branch below, where they
                    // are only logged.
                    std::string message = net::escape_server_text(parsed.error().message());
                    logt->error("ASR server error: {}", message);
                    asio::awaitable<bool> send = events.send(AsrSessionEvent::error(std::move(message)));
                    (void)co_await std::move(send);
                    co_return;
                } else {
                    // A message that cannot be decoded is skipped, and reading goes on with the
                    // next one.
                    logt->warn("Failed to parse server message ({} bytes): {}", msg.data.size(),
                               net::escape_server_text(parsed.error().message()));
                }
                break;
            }
            // A close from the server is logged but sends no error event, so the receiver sees
            // only the finished event that follows later.
            case net::MessageKind::Close:
                logt->warn("WebSocket closed by server: {}", net::debug_string(msg));
                co_return;
            case net::MessageKind::Text:
            case net::MessageKind::Ping:
            case net::MessageKind::Pong: break;
        }
    }
}

// Takes its arguments by value because it is spawned: the coroutine outlives the call to
// start_reader, and references to that call's arguments could dangle.
asio::awaitable<void> reader_task(net::WsConnection conn, EventSender events, std::shared_ptr<ReaderState> state) {
    try {
        asio::awaitable<void> loop = read_loop(std::move(conn), std::move(events), state);
        co_await std::move(loop);
    } catch (const std::exception& e) {
        // Cancellation by the session lands here too; that is not worth a report.
        if (!state->given_up()) logt->debug("ASR read task ended: {}", e.what());
    }
    // Placed after the try block so that it runs both when the loop returns and when it throws a
    // standard exception. Without it wait_for_reader would sit out its whole bound and then cancel
    // a reader that had already ended.
    state->finish();
}

struct Credentials {
    std::string appid;
    std::string token;
    std::string resource_id;
};

// The upgrade's headers, bounds and TLS configuration.
Result<net::ConnectOptions> connect_options(const EndpointOptions& endpoint, bool tls, const Credentials& credentials,
                                            const std::string& connect_id, const SessionOptions& session_options) {
    net::ConnectOptions options;
    // `values` and `names` run in parallel, so an entry added to or moved in one needs the same
    // change in the other, and the loop's count must follow. The short names here serve the error
    // text, for example "Invalid token", which leaves out the value itself.
    const std::pair<const char*, const std::string*> values[] = {{"appid", &credentials.appid},
                                                                 {"token", &credentials.token},
                                                                 {"resource_id", &credentials.resource_id},
                                                                 {"connect_id", &connect_id}};
    const char* names[] = {"X-Api-App-Key", "X-Api-Access-Key", "X-Api-Resource-Id", "X-Api-Connect-Id"};
    for (std::size_t i = 0; i < 4; ++i) {
        // Checked before anything is sent, so a bad credential fails the session without a
        // connection attempt.
        if (auto st = net::validate_header_value(*values[i].second); !st) {
            return Error::wrap(fmt::format("Invalid {}", values[i].first), st.error());
        }
        options.headers.push_back({names[i], *values[i].second});
    }
    options.timeout = session_options.connect_timeout;
    options.send_timeout = session_options.send_timeout;
    // Without TLS no context is created and options.tls stays as it was constructed; a configured
    // extra root certificate is then not looked at.
    if (tls) {
        auto context = net::TlsContext::create();
        if (!context) {
            logt->error("WebSocket connect error: {:#}", context.error());
            return context.take_error();
        }
        if (!endpoint.extra_root_pem.empty()) {
            if (auto st = context->add_root_pem(endpoint.extra_root_pem); !st) {
                logt->error("WebSocket connect error: {:#}", st.error());
                return st.take_error();
            }
        }
        options.tls = std::move(*context);
    }
    return options;
}

// Connects; a failure becomes the session's error (logged here).
asio::awaitable<Result<net::WsConnection>> connect(net::WsUrl url, net::ConnectOptions options) {
    // Copied because `options` is moved into the attempt below, and the timeout message still
    // needs the value.
    const auto bound = options.timeout;
    asio::awaitable<net::ConnectResult> attempt = net::WsConnection::connect(std::move(url), std::move(options));
    net::ConnectResult connected = co_await std::move(attempt);
    switch (connected.failure) {
        case net::ConnectFailure::None: break;
        case net::ConnectFailure::TimedOut:
            logt->error("ASR connection timed out after {}", duration_text(bound));
            co_return Error("连接语音识别服务超时，请检查网络连接");
        // The server's status and body go into the returned error as well as the log, so the
        // caller can show why the connection was refused. The body is escaped once and used for
        // both.
        case net::ConnectFailure::Rejected: {
            const std::string status = connected.response.status_text();
            const std::string body = net::escape_server_text(connected.response.body);
            logt->error("WebSocket handshake rejected: HTTP {} body={}", status, body);
            co_return Error(fmt::format("服务端拒绝连接 (HTTP {}): {}", status, body));
        }
        case net::ConnectFailure::InvalidHeader:
        case net::ConnectFailure::Tls:
        case net::ConnectFailure::Other: {
            // The fallback text covers a failure that arrives without an error of its own.
            Error err = connected.error.value_or(Error("WebSocket connect failed"));
            logt->error("WebSocket connect error: {:#}", err);
            co_return err;
        }
    }
    co_return std::move(connected.connection);
}

// Starts the reader on the session's executor; `cancel` stops it.
void start_reader(const asio::any_io_executor& ex, const net::WsConnection& conn, const EventSender& events,
                  const std::shared_ptr<ReaderState>& state, const std::shared_ptr<asio::cancellation_signal>& cancel) {
    // The completion handler holds `cancel` because the slot only refers to the signal: the signal
    // has to exist for as long as the reader can still be cancelled, even if the session has
    // returned by then.
    asio::co_spawn(ex, reader_task(conn, events, state),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr e) {
                       log_task_exception(logt, "ASR read task", e);
                   }));
}

// Sends every chunk as it arrives, then the last packet once the recording stops.
asio::awaitable<Status> stream_audio(const net::WsConnection& conn, AudioReceiver& audio) {
    std::uint32_t chunks_sent = 0;
    // Each send is awaited before the next chunk is received, so chunks go out in the order
    // recorded and a slow connection holds back the reading of `audio`.
    for (;;) {
        asio::awaitable<std::optional<AudioChunk>> recv = audio.recv();
        std::optional<AudioChunk> chunk = co_await std::move(recv);
        // No chunk means the recording has stopped. The last packet carries no audio, just the
        // flag, so it is sent even when no chunk ever came.
        if (!chunk) {
            logt->info("Audio stream ended, sending last packet");
            asio::awaitable<Status> send = conn.send_binary(build_audio_message({}, true));
            Status st = co_await std::move(send);
            if (!st) co_return Error::wrap("Failed to send last audio packet", st.error());
            co_return Status{};
        }
        const std::size_t bytes = chunk->size();
        asio::awaitable<Status> send = conn.send_binary(build_audio_message(*chunk, false));
        Status st = co_await std::move(send);
        if (!st) co_return Error::wrap("Failed to send audio data", st.error());
        ++chunks_sent;
        // Logs chunks 1 to 3 and then every fiftieth, which keeps a long recording from flooding
        // the log.
        if (chunks_sent < 4 || chunks_sent % 50 == 0) {
            logt->debug("Sent audio chunk #{} ({} bytes)", chunks_sent, bytes);
        }
    }
}

// Waits for the reader to stop; when the wait runs out, cancels it and drops the connection.
asio::awaitable<void> wait_for_reader(const net::WsConnection& conn, const std::shared_ptr<ReaderState>& state,
                                      asio::cancellation_signal& cancel, std::chrono::milliseconds bound) {
    // False means the bound ran out before the reader called finish().
    asio::awaitable<bool> wait = state->wait_finished(bound);
    if (!co_await std::move(wait)) {
        logt->warn("ASR read task timed out, aborting");
        // Must come before the cancellation: the reader checks this flag when the cancelled read
        // throws, and would otherwise log its own cancellation as an unexpected end. The emitted
        // type is terminal because that is the one a coroutine started by co_spawn reacts to by
        // default.
        state->give_up();
        cancel.emit(asio::cancellation_type::terminal);
        conn.drop();
    }
}

asio::awaitable<Status> session(EndpointOptions endpoint, Credentials credentials, std::string language,
                                AudioReceiver audio, EventSender events, SessionOptions session_options) {
    logt->info("Connecting to ASR endpoint: {}", endpoint.url);

    // Until the reader is started below, each failure simply returns its error; no event has been
    // sent by then.
    auto connect_id = make_connect_id();
    if (!connect_id) co_return connect_id.take_error();
    auto url = net::parse_ws_url(endpoint.url);
    if (!url) co_return Error::wrap("Failed to build ASR request", url.error());
    // url->tls is read here, before `url` is moved into the connection attempt.
    auto options = connect_options(endpoint, url->tls, credentials, *connect_id, session_options);
    if (!options) co_return options.take_error();

    asio::awaitable<Result<net::WsConnection>> connecting = connect(std::move(*url), std::move(*options));
    Result<net::WsConnection> connected = co_await std::move(connecting);
    if (!connected) co_return connected.take_error();
    net::WsConnection conn = std::move(*connected);
    const net::UpgradeResponse& response = conn.upgrade_response();
    std::optional<std::string> logid_header = response.header("X-Tt-Logid");
    // The header is the server's text and goes into the log, so a value with control or non-ASCII
    // characters is replaced by "unknown", as is a missing header.
    const std::string logid = logid_header && is_printable_ascii(*logid_header) ? *logid_header : "unknown";
    logt->info("Connected (HTTP {}). logid={}, connect_id={}", response.status_text(), logid, *connect_id);

    // This frame has to go out ahead of any audio, since it carries the audio format and the
    // language. A `language` that is not valid UTF-8 fails here, after the connection is made.
    auto request = build_full_client_request(language);
    if (!request) co_return request.take_error();
    {
        asio::awaitable<Status> send = conn.send_binary(std::move(*request));
        Status st = co_await std::move(send);
        if (!st) co_return Error::wrap("Failed to send full client request", st.error());
    }
    logt->info("Sent full client request");

    // The reader gets its own handle on the connection and its own event sender.
    const auto ex = co_await asio::this_coro::executor;
    // Both are shared rather than local because the reader may still be winding down when this
    // coroutine has returned.
    auto state = std::make_shared<ReaderState>(ex);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    // Started before the first audio chunk, so results can arrive while the recording is still
    // going on.
    start_reader(ex, conn, events, state, cancel);

    {
        // The body of stream_audio does not start until the co_await; it holds `conn` and `audio`
        // by reference, and both stay alive in this coroutine's frame meanwhile.
        asio::awaitable<Status> streaming = stream_audio(conn, audio);
        Status st = co_await std::move(streaming);
        // A failed send returns at once, without the finished event; the caller learns of it from
        // the Status.
        if (!st) co_return st;
    }
    {
        // The final result can arrive only after the last packet, so the reader gets up to
        // reader_wait to deliver it.
        asio::awaitable<void> waiting = wait_for_reader(conn, state, *cancel, session_options.reader_wait);
        co_await std::move(waiting);
    }

    // Sent even if the reader reported an error or had to be cancelled. A successful Status
    // therefore means that all audio went out, not that a final result was received.
    asio::awaitable<bool> send_finished = events.send(AsrSessionEvent::finished());
    (void)co_await std::move(send_finished);
    logt->info("ASR session completed");
    co_return Status{};
}

}  // namespace

std::string default_endpoint_url() { return std::string("wss://") + SOTTO_VOLCANO_HOST + kEndpointPath; }

// The arguments are taken by value so that the coroutine owns them: its body first runs when
// awaited, by which time a caller's temporaries could be gone.
asio::awaitable<Status> run_session(std::string appid, std::string token, std::string resource_id, std::string language,
                                    AudioReceiver audio, EventSender events) {
    asio::awaitable<Status> run =
        session(EndpointOptions{}, Credentials{std::move(appid), std::move(token), std::move(resource_id)},
                std::move(language), std::move(audio), std::move(events), SessionOptions{});
    Status result = co_await std::move(run);
    co_return result;
}

// Uses the given endpoint with the default time limits.
asio::awaitable<Status> run_session(EndpointOptions endpoint, std::string appid, std::string token,
                                    std::string resource_id, std::string language, AudioReceiver audio,
                                    EventSender events) {
    asio::awaitable<Status> run =
        session(std::move(endpoint), Credentials{std::move(appid), std::move(token), std::move(resource_id)},
                std::move(language), std::move(audio), std::move(events), SessionOptions{});
    Status result = co_await std::move(run);
    co_return result;
}

// Leaves nothing at its default, so a caller can set the connect, send and reader waits as well as
// the endpoint.
asio::awaitable<Status> run_session(EndpointOptions endpoint, std::string appid, std::string token,
                                    std::string resource_id, std::string language, AudioReceiver audio,
                                    EventSender events, SessionOptions options) {
    asio::awaitable<Status> run =
        session(std::move(endpoint), Credentials{std::move(appid), std::move(token), std::move(resource_id)},
                std::move(language), std::move(audio), std::move(events), options);
    Status result = co_await std::move(run);
    co_return result;
}

}  // namespace sotto::asr

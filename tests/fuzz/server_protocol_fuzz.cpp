// The bundled server's session protocol without a socket: each input is one session,
// its messages handed to the same SessionProtocol object the server's WebSocket
// sessions use, on an executor of this process, with the real decoder pool (its
// recogniser threads, light recognisers in them). Thousands of sessions a second,
// where fuzz_server_session (which adds the WebSocket framing over loopback) manages
// tens.
//
// Input layout: server_fuzz_support.hpp. Mode byte: bit 0 requires the access token,
// bit 1 limits the audio to one second, bit 2 stops the server while the last message
// is being handled.
//
// Checked on every input: every text the session sends is a valid server message in a
// valid order; it asks for a close exactly when it has sent its final text or an
// error, and then says nothing more; once the connection has gone no recogniser job
// is left, the recogniser is back in the pool and nothing holds the connection; no
// log record carries a control character.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "server/decoder_pool.hpp"
#include "server/session_protocol.hpp"
#include "tests/fuzz/server_fuzz_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace sotto;
using namespace std::chrono_literals;
using fuzz::fault;

// Never destroyed: recogniser threads may still be finishing when the process ends.
server::DecoderPool* g_pool = nullptr;
server::ModelState* g_model = nullptr;
asio::io_context* g_io = nullptr;
asio::executor_work_guard<asio::io_context::executor_type>* g_busy = nullptr;
std::atomic<int> g_jobs{0};

// The connection side of one session, as the server's WebSocket session is.
class Connection final : public server::SessionLink, public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(const server::ServerOptions& options)
        : protocol_(*this, options, *g_model, g_io->get_executor(), 1, "127.0.0.1:9") {}

    server::SessionProtocol& protocol() { return protocol_; }
    bool close_asked() const { return close_asked_; }

    void send(std::string text) override {
        if (close_asked_) fault("a message after the close: " + text);
        checker_.text(text);
    }
    void close() override {
        if (close_asked_) fault("close asked twice");
        if (!checker_.ended()) fault("a close without a final text or an error before it");
        close_asked_ = true;
    }
    void started() override {
        if (started_) fault("started twice");
        started_ = true;
    }
    std::shared_ptr<void> hold() override { return shared_from_this(); }
    std::shared_ptr<void> count_job() override {
        ++g_jobs;
        // The last thing a job lets go of, on the recogniser's thread: wake the
        // executor, which may be waiting for the count to reach zero.
        return std::shared_ptr<void>(nullptr, [](void*) {
            --g_jobs;
            asio::post(*g_io, [] {});
        });
    }

private:
    server::SessionProtocol protocol_;
    fuzz::ReplyChecker checker_;
    bool close_asked_ = false;
    bool started_ = false;
};

// Runs handlers until `done` holds; recogniser threads post their results here.
void run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) fault("the session did not get on for 20 s");
        g_io->run_one_for(10ms);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_log_sink(std::make_shared<fuzz::CheckingSink>());
    g_pool = fuzz::make_light_pool();
    g_model = fuzz::make_light_model(*g_pool);
    g_io = new asio::io_context(1);
    // Kept busy between inputs, so that run_one_for waits for posted results.
    g_busy = new asio::executor_work_guard<asio::io_context::executor_type>(g_io->get_executor());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t mode = size > 0 ? data[0] : 0;
    const auto messages = size > 0 ? fuzz::read_messages(data + 1, size - 1) : std::vector<fuzz::Message>{};

    server::ServerOptions options;
    if ((mode & 1) != 0) options.token = fuzz::kToken;
    options.max_seconds = (mode & 2) != 0 ? 1 : 4;

    auto connection = std::make_shared<Connection>(options);
    auto& protocol = connection->protocol();
    for (std::size_t i = 0; i < messages.size() && !protocol.closing(); ++i) {
        const auto& m = messages[i];
        // The connection reads a message in pieces before handing it over whole.
        if (m.split) protocol.on_piece(m.body.size() / 2);
        protocol.on_piece(m.body.size());
        if (protocol.closing()) break;
        bool handled = false;
        auto handle = [&]() -> asio::awaitable<void> {
            if (m.binary) {
                auto handling =
                    protocol.on_audio({reinterpret_cast<const unsigned char*>(m.body.data()), m.body.size()});
                co_await std::move(handling);
            } else {
                auto handling = protocol.on_text(m.body);
                co_await std::move(handling);
            }
        };
        asio::co_spawn(*g_io, handle(), [&](std::exception_ptr ep) {
            if (ep) fault("handling a message threw");
            handled = true;
        });
        // The server's own reasons to end a session, while a message is handled.
        if ((m.kind & 8) != 0) {
            asio::post(*g_io, [c = connection] { c->protocol().fail("no data from the client for 30 seconds"); });
        }
        if ((mode & 4) != 0 && i + 1 == messages.size()) {
            asio::post(*g_io, [c = connection] { c->protocol().fail("server is shutting down", false); });
        }
        run_until([&] { return handled; });
    }
    if (protocol.closing() != connection->close_asked()) fault("closing without asking the connection to close");

    // The connection has gone.
    protocol.end();
    std::weak_ptr<Connection> gone = connection;
    connection.reset();
    run_until([&] { return g_jobs.load() == 0 && gone.expired(); });
    if (g_pool->in_use() != 0) fault("the recogniser did not go back to the pool");
    return 0;
}

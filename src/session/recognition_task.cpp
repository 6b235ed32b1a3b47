#include "session/recognition_task.hpp"

#include <exception>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "session/events.hpp"

namespace asio = boost::asio;

namespace sotto {

namespace {

LogTarget logt("sotto");

// The message of an exception a recognition session threw.
Error exception_error(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown exception");
    }
}

}  // namespace

asio::awaitable<void> recognition_task(asio::awaitable<Status> session, EventSender events,
                                       std::function<void()> on_failure) {
    Status result;
    std::exception_ptr thrown;
    try {
        result = co_await std::move(session);
    } catch (...) {
        thrown = std::current_exception();
    }
    if (thrown) {
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(thrown);
        // Any other exception is a failed session like one that returned an
        // error, so the dictation still ends and the next press starts a new one.
        result = exception_error(thrown);
    }
    if (result) co_return;
    if (on_failure) on_failure();
    const Error& error = result.error();
    logt->error("ASR session error: {:#}", error);
    asio::awaitable<bool> send_error = events.send(AsrSessionEvent::error(error.full()));
    (void)co_await std::move(send_error);
    asio::awaitable<bool> send_finished = events.send(AsrSessionEvent::finished());
    (void)co_await std::move(send_finished);
}

}  // namespace sotto

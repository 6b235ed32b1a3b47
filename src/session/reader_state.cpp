/*
 * A timer serves as the wake-up signal: the reader sets a flag and cancels the timer, and the
 * session takes its answer from the flag, not from how the wait ended.
 */
#include "session/reader_state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace sotto {

ReaderState::ReaderState(const asio::any_io_executor& ex) : wake_(ex) {}

void ReaderState::finish() {
    finished_ = true;
    wake_.cancel();
}

asio::awaitable<bool> ReaderState::wait_finished(std::chrono::milliseconds bound) {
    // An earlier finish() found no wait to cancel.
    if (!finished_) {
        wake_.expires_after(bound);
        boost::system::error_code ec;  // cancelled by finish(), or the bound passed
        asio::awaitable<void> wait = wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
    }
    co_return finished_;
}

}  // namespace sotto

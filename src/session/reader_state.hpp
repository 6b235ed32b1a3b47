#pragma once
// What a recognition session and the reader task it spawns share (both run on the
// session's strand): whether the reader has stopped, a way for the session to wait
// for that with a bound, and whether the session has given up on it.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace sotto {

class ReaderState {
public:
    explicit ReaderState(const boost::asio::any_io_executor& ex);

    // The reader has stopped; wakes the session if it is waiting.
    void finish();
    bool finished() const { return finished_; }

    // Waits until the reader has stopped, at most `bound`; true when it has.
    boost::asio::awaitable<bool> wait_finished(std::chrono::milliseconds bound);

    // The session stopped waiting: whatever the reader reads from now on is dropped.
    void give_up() { given_up_ = true; }
    bool given_up() const { return given_up_; }

private:
    boost::asio::steady_timer wake_;
    bool finished_ = false;
    bool given_up_ = false;
};

}  // namespace sotto

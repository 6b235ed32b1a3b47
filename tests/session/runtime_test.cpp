// The two-thread runtime: tasks run on worker threads, and shutdown cancels what
// is still running.

#include "session/runtime.hpp"

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "session/channels.hpp"
#include "support/test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sotto::test::wait_until;

namespace {

// Waits on a timer that would outlive the test; records how the wait ended.
asio::awaitable<void> sleep_forever(std::shared_ptr<std::atomic<int>> started,
                                    std::shared_ptr<std::atomic<int>> aborted) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    started->fetch_add(1);
    try {
        auto wait = timer.async_wait(asio::use_awaitable);
        co_await std::move(wait);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) aborted->fetch_add(1);
        throw;
    }
}

}  // namespace

TEST(Runtime, RunsTasksConcurrentlyOnTwoWorkerThreads) {
    sotto::Runtime rt;
    // Two tasks that each hold their worker thread (a plain blocking wait, not an
    // awaited one) until the other has arrived: both arrive only when two threads
    // run them at the same time. With one worker the first would wait alone.
    auto ids = std::make_shared<std::set<std::thread::id>>();
    auto mutex = std::make_shared<std::mutex>();
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto met = std::make_shared<std::atomic<int>>(0);
    std::promise<void> p1, p2;
    auto f1 = p1.get_future(), f2 = p2.get_future();
    auto task = [&](std::promise<void>& done) {
        rt.spawn("meet", [ids, mutex, arrived, met, &done]() -> asio::awaitable<void> {
            {
                std::lock_guard lock(*mutex);
                ids->insert(std::this_thread::get_id());
            }
            arrived->fetch_add(1);
            if (wait_until([&] { return arrived->load() == 2; }, 10s)) met->fetch_add(1);
            done.set_value();
            co_return;
        });
    };
    task(p1);
    task(p2);
    ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(met->load(), 2) << "the two tasks never ran at the same time";
    std::lock_guard lock(*mutex);
    EXPECT_EQ(ids->size(), 2u);
    EXPECT_FALSE(ids->contains(std::this_thread::get_id()));
    EXPECT_TRUE(wait_until([&] { return rt.active_tasks() == 0; }, 10s));
}

TEST(Runtime, ShutdownCancelsRunningTasksAndTheirChannelWaits) {
    auto rt = std::make_unique<sotto::Runtime>();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto aborted = std::make_shared<std::atomic<int>>(0);
    rt->spawn("timer", [started, aborted] { return sleep_forever(started, aborted); });

    // A session waiting for audio that never comes, and one waiting for room in a
    // full event channel that nobody drains.
    auto [audio_tx, audio_rx] = sotto::make_session_audio_channel(rt->executor());
    auto [event_tx, event_rx] = sotto::make_event_channel(rt->executor());
    auto ended = std::make_shared<std::atomic<int>>(0);
    rt->spawn("audio",
              [](sotto::AudioReceiver rx, std::shared_ptr<std::atomic<int>> started,
                 std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
                  started->fetch_add(1);
                  try {
                      auto receiving = rx.recv();
                      (void)co_await std::move(receiving);
                  } catch (...) {
                      ended->fetch_add(1);
                      throw;
                  }
              }(std::move(audio_rx), started, ended));
    rt->spawn("events",
              [](sotto::EventSender tx, std::shared_ptr<std::atomic<int>> started,
                 std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
                  for (int i = 0; i < 16; ++i) {
                      auto sending = tx.send(sotto::AsrSessionEvent::finished());
                      co_await std::move(sending);
                  }
                  started->fetch_add(1);
                  try {
                      auto sending = tx.send(sotto::AsrSessionEvent::finished());
                      co_await std::move(sending);
                  } catch (...) {
                      ended->fetch_add(1);
                      throw;
                  }
              }(std::move(event_tx), started, ended));

    ASSERT_TRUE(wait_until([&] { return started->load() == 3; }, 10s));
    EXPECT_EQ(rt->active_tasks(), 3u);
    sotto::test::LogCapture log;
    rt->shutdown(10s);
    EXPECT_EQ(rt->active_tasks(), 0u) << "every task ended within the grace period";
    EXPECT_EQ(aborted->load(), 1);
    EXPECT_EQ(ended->load(), 2);
    EXPECT_EQ(log.text(), "") << "a cancelled task is not an error";
    rt->shutdown();  // idempotent
    // Tasks spawned after shutdown never run.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    rt->spawn("late", [ran]() -> asio::awaitable<void> {
        ran->store(true);
        co_return;
    });
    {  // channels go before the runtime
        auto gone_audio = std::move(audio_tx);
        auto gone_events = std::move(event_rx);
    }
    rt.reset();
    EXPECT_FALSE(ran->load());
}

TEST(Runtime, AnExceptionEscapingATaskIsLoggedWithItsName) {
    sotto::test::LogCapture log;
    sotto::Runtime rt;
    rt.spawn("boom-task", []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
    });
    EXPECT_TRUE(log.wait_for("Task 'boom-task' failed: boom", 10s)) << log.text();
    EXPECT_TRUE(wait_until([&] { return rt.active_tasks() == 0; }, 10s));
    // The runtime still runs tasks afterwards.
    std::promise<void> p;
    auto f = p.get_future();
    rt.spawn("after", [&p]() -> asio::awaitable<void> {
        p.set_value();
        co_return;
    });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
}

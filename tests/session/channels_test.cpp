// The three per-recording channels and the audio forwarder, driven from real
// threads and a real runtime.

#include "session/channels.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "session/runtime.hpp"
#include "support/test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sotto::AsrSessionEvent;
using sotto::AudioChunk;
using sotto::test::wait_until;

namespace {

// Exercises the chunk, session audio and event channels and the audio forwarder by observing what
// their ends return under real concurrency. Chunks carry their number as fill bytes, so loss,
// duplication or reordering shows up in plain vector comparisons. Coroutine work goes through
// run_on, which turns its result into a future that the test thread polls with ready or waits on
// with a generous limit. Closing is driven by handle lifetime: moving an end into a scoped local
// destroys it there, and shared handles are reset, so the order of these releases is part of what
// each test checks.
AudioChunk chunk_of(std::uint8_t tag, std::size_t size = 4) { return AudioChunk(size, tag); }

// chunk_of(0) .. chunk_of(count - 1), in order.
std::vector<AudioChunk> first_chunks(std::uint8_t count) {
    std::vector<AudioChunk> out;
    for (std::uint8_t i = 0; i < count; ++i) out.push_back(chunk_of(i));
    return out;
}

// Something that has to stay true for a moment (a sender waiting for room). It can
// only let a fault slip through, never fail a correct build.
constexpr auto kSettle = 50ms;

// The default wait of zero makes this a pure poll. With kSettle it supports "still not ready"
// checks, and with a long limit it turns a hang into a test failure. The future is left
// unconsumed, so get() remains valid afterwards.
template <typename T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
    return f.wait_for(wait) == std::future_status::ready;
}

// Runs a coroutine on the runtime and hands its result back to the test thread.
template <typename T, typename F>
std::future<T> run_on(sotto::Runtime& rt, F make) {
    // A promise is move-only; sharing it keeps the spawned lambda copyable as far as the promise
    // goes. If the task is destroyed before it sets a result, the last reference breaks the
    // promise and get() throws instead of waiting forever.
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    rt.spawn("test", [promise, make = std::move(make)]() mutable -> asio::awaitable<void> {
        try {
            // make() is called inside the try, so a throw while building the awaitable reaches the
            // future too. An awaitable is also move-only, hence a named one has to be moved into
            // co_await, here and in the tests below.
            auto result = make();
            promise->set_value(co_await std::move(result));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return fut;
}

// Everything the receiver delivers until its channel closes.
asio::awaitable<std::vector<AudioChunk>> drain(std::shared_ptr<sotto::AudioReceiver> rx) {
    // The coroutine owns its shared_ptr parameter, so the receiver outlives every suspension even
    // if the test has let go of its own reference.
    std::vector<AudioChunk> out;
    for (;;) {
        auto receiving = rx->recv();
        auto chunk = co_await std::move(receiving);
        // Only a disengaged optional ends the loop; a chunk of zero bytes would still be
        // collected.
        if (!chunk) co_return out;
        out.push_back(std::move(*chunk));
    }
}

}  // namespace

// ---- chunk channel ------------------------------------------------------------------

TEST(ChunkChannel, QueuedChunksAreDeliveredBeforeTheDisconnection) {
    auto [tx, rx] = sotto::make_chunk_channel();
    auto copy = tx;
    EXPECT_TRUE(tx.try_send(chunk_of(1)));
    EXPECT_TRUE(copy.try_send(chunk_of(2)));
    { auto gone = std::move(tx); }
    // One copy is left: still connected.
    EXPECT_TRUE(copy.try_send(chunk_of(3)));
    // This receive happens while a sender is alive; the two further chunks are read after the last
    // sender has gone.
    EXPECT_EQ(rx.recv(), chunk_of(1));
    { auto gone = std::move(copy); }
    // Every sender is gone, but what was queued comes first.
    EXPECT_EQ(rx.recv(), chunk_of(2));
    EXPECT_EQ(rx.recv(), chunk_of(3));
    EXPECT_EQ(rx.recv(), std::nullopt);
    // Asked twice, because the closed state has to persist rather than be reported once.
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChunkChannel, ABlockedReceiverWakesWhenTheLastSenderGoes) {
    auto [tx, rx] = sotto::make_chunk_channel();
    auto second = tx;
    // recv() blocks, so it needs a thread of its own. The loop ends only on disconnection, which
    // makes readiness of this future the signal that the channel has closed.
    auto result = std::async(std::launch::async, [&rx] {
        std::vector<AudioChunk> got;
        while (auto c = rx.recv()) got.push_back(std::move(*c));
        return got;
    });
    EXPECT_TRUE(tx.try_send(chunk_of(7)));
    { auto gone = std::move(tx); }
    EXPECT_FALSE(ready(result, kSettle)) << "disconnected although a sender copy is alive";
    EXPECT_TRUE(second.try_send(chunk_of(8)));
    { auto gone = std::move(second); }
    // Chunk 8 was sent just before the last sender went, so the result must contain it as well as
    // end.
    ASSERT_TRUE(ready(result, 10s));
    EXPECT_EQ(result.get(), (std::vector<AudioChunk>{chunk_of(7), chunk_of(8)}));
}

TEST(ChunkChannel, DropsWhenFullAndWhenTheReceiverIsGone) {
    auto [tx, rx] = sotto::make_chunk_channel();
    // Nothing is receiving, so these tags 0 to 63 fill the channel exactly.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(tx.try_send(chunk_of(static_cast<std::uint8_t>(i)))) << i;
    EXPECT_FALSE(tx.try_send(chunk_of(200))) << "a 65th chunk must be dropped";
    EXPECT_EQ(rx.try_recv(), chunk_of(0));
    EXPECT_TRUE(tx.try_send(chunk_of(201)));  // room for one again
    EXPECT_FALSE(tx.try_send(chunk_of(202)));
    // The remaining 1 to 63 come out first, then 201, which took the slot freed by chunk 0. Tags
    // 200 and 202 never appear: a refused chunk leaves no trace in the queue.
    for (int i = 1; i < 64; ++i) EXPECT_EQ(rx.try_recv(), chunk_of(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(rx.try_recv(), chunk_of(201));
    // The sender is still alive here, so try_recv gives nullopt for a merely empty channel as
    // well.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.try_send(chunk_of(1))) << "no receiver: dropped";
}

TEST(ChunkChannel, ManyProducersNeverBlockAndKeepTheirOrder) {
    auto [tx, rx] = sotto::make_chunk_channel();
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    std::atomic<int> dropped{0};
    auto consumer = std::async(std::launch::async, [&rx] {
        std::vector<std::vector<int>> seen(kProducers);
        while (auto c = rx.recv()) {
            const int producer = (*c)[0];
            // Rebuilds the sequence number from its low and high bytes. For 1999 the producer
            // stores 207 and 7, and 207 | (7 << 8) gives 1999.
            const int seq = (*c)[1] | ((*c)[2] << 8);
            seen[producer].push_back(seq);
        }
        return seen;
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each thread captures its own copy of the sender. Those copies are gone once the threads
        // are joined, so releasing the original afterwards closes the channel and lets the
        // consumer finish.
        producers.emplace_back([p, tx, &dropped] {
            for (int i = 0; i < kEach; ++i) {
                AudioChunk c{static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(i & 0xff),
                             static_cast<std::uint8_t>(i >> 8)};
                if (!tx.try_send(std::move(c))) dropped.fetch_add(1);
            }
        });
    }
    for (auto& t : producers) t.join();
    { auto gone = std::move(tx); }
    ASSERT_TRUE(ready(consumer, 30s));
    const auto seen = consumer.get();
    std::size_t received = 0;
    for (const auto& s : seen) {
        received += s.size();
        // Strictly increasing, not consecutive: drops may leave gaps, but a repeated or overtaken
        // chunk fails.
        for (std::size_t i = 1; i < s.size(); ++i) ASSERT_LT(s[i - 1], s[i]) << "order within one producer";
    }
    // Each of the 8000 offers must be accounted for once, either received or reported as dropped.
    EXPECT_EQ(received + static_cast<std::size_t>(dropped.load()), std::size_t{kProducers * kEach});
}

// ---- session audio channel ----------------------------------------------------------

TEST(SessionAudioChannel, PlainThreadSendsAreReceivedInOrderThenClosed) {
    sotto::Runtime rt;
    auto [tx, rx] = sotto::make_session_audio_channel(rt.executor());
    // Draining has to start before the sender is joined: 100 chunks exceed the 64 the channel
    // holds, so without a receiver the sender would block and join() would never return.
    auto got = run_on<std::vector<AudioChunk>>(
        rt, [rx = std::make_shared<sotto::AudioReceiver>(std::move(rx))] { return drain(rx); });
    std::thread sender([tx = std::move(tx)]() mutable {
        auto copy = tx;
        // Even numbers go through one handle and odd ones through the other, so the order must
        // hold across copies and not just within one.
        for (std::uint8_t i = 0; i < 100; ++i) ASSERT_TRUE((i % 2 ? copy : tx).send_blocking(chunk_of(i)));
    });
    sender.join();  // both copies are gone with the thread's lambda
    ASSERT_TRUE(ready(got, 10s));
    EXPECT_EQ(got.get(), first_chunks(100));
}

TEST(SessionAudioChannel, BlockingSendWaitsForRoomAndFailsWhenTheReceiverGoes) {
    sotto::Runtime rt;
    auto [tx, rx] = sotto::make_session_audio_channel(rt.executor());
    for (std::uint8_t i = 0; i < 64; ++i) ASSERT_TRUE(tx.send_blocking(chunk_of(i)));
    // This send is expected to block, so it runs on a helper thread while the test thread makes
    // room.
    auto waiting = std::async(std::launch::async, [&tx] { return tx.send_blocking(chunk_of(64)); });
    EXPECT_FALSE(ready(waiting, kSettle)) << "the 65th send must wait for room";

    // One receive makes room.
    auto rxp = std::make_shared<sotto::AudioReceiver>(std::move(rx));
    auto first = run_on<std::optional<AudioChunk>>(rt, [rxp] { return rxp->recv(); });
    ASSERT_TRUE(ready(first, 10s));
    EXPECT_EQ(first.get(), chunk_of(0));
    ASSERT_TRUE(ready(waiting, 10s));
    EXPECT_TRUE(waiting.get());

    // Full again; dropping the receiver wakes the waiting sender with a failure.
    auto stuck = std::async(std::launch::async, [&tx] { return tx.send_blocking(chunk_of(99)); });
    EXPECT_FALSE(ready(stuck, kSettle));
    // The finished receive task may hold its reference a moment longer, so the receiver can go
    // slightly after this line; the wait below allows for that.
    rxp.reset();
    ASSERT_TRUE(ready(stuck, 10s));
    EXPECT_FALSE(stuck.get());
    EXPECT_FALSE(tx.send_blocking(chunk_of(1))) << "no receiver";
}

TEST(SessionAudioChannel, AwaitedSendAndAnEmptyChannelClosesAtOnce) {
    sotto::Runtime rt;
    auto [tx, rx] = sotto::make_session_audio_channel(rt.executor());
    auto txp = std::make_shared<sotto::AudioSender>(std::move(tx));
    auto sent = run_on<bool>(rt, [txp]() -> asio::awaitable<bool> {
        auto sending = txp->send(chunk_of(5));
        const bool ok = co_await std::move(sending);
        co_return ok;
    });
    ASSERT_TRUE(ready(sent, 10s));
    EXPECT_TRUE(sent.get());
    // The drain below can only end once this reference and the one held by the send task are both
    // gone.
    txp.reset();
    auto rxp = std::make_shared<sotto::AudioReceiver>(std::move(rx));
    auto all = run_on<std::vector<AudioChunk>>(rt, [rxp]() -> asio::awaitable<std::vector<AudioChunk>> {
        auto draining = drain(rxp);
        auto out = co_await std::move(draining);
        // A closed channel stays closed.
        auto again = rxp->recv();
        // A chunk arriving after closure empties the result, so the comparison on the test thread
        // fails.
        if (co_await std::move(again)) out.clear();
        co_return out;
    });
    ASSERT_TRUE(ready(all, 10s));
    EXPECT_EQ(all.get(), std::vector<AudioChunk>{chunk_of(5)});

    // A recording without audio: the senders go before anything is sent.
    auto [tx2, rx2] = sotto::make_session_audio_channel(rt.executor());
    { auto gone = std::move(tx2); }
    auto rx2p = std::make_shared<sotto::AudioReceiver>(std::move(rx2));
    auto none = run_on<bool>(rt, [rx2p]() -> asio::awaitable<bool> {
        auto receiving = rx2p->recv();
        co_return !(co_await std::move(receiving));
    });
    ASSERT_TRUE(ready(none, 10s));
    EXPECT_TRUE(none.get());
}

// ---- event channel -------------------------------------------------------------------

TEST(EventChannel, TryRecvReportsEmptyReceivedAndClosedAfterTheQueue) {
    sotto::Runtime rt;
    auto [tx, rx] = sotto::make_event_channel(rt.executor());
    AsrSessionEvent ev;
    EXPECT_EQ(rx.try_recv(ev), sotto::EventReceiver::Status::Empty);
    auto txp = std::make_shared<sotto::EventSender>(std::move(tx));
    auto sent = run_on<bool>(rt, [txp]() -> asio::awaitable<bool> {
        auto copy = *txp;
        auto first = txp->send(AsrSessionEvent::transcript("ni", false));
        bool ok = co_await std::move(first);
        auto second = copy.send(AsrSessionEvent::transcript("你好", true));
        // The await stands left of &&, so the send is carried out even when an earlier one has
        // failed.
        ok = co_await std::move(second) && ok;
        auto last = txp->send(AsrSessionEvent::finished());
        ok = co_await std::move(last) && ok;
        co_return ok;
    });
    ASSERT_TRUE(ready(sent, 10s));
    EXPECT_TRUE(sent.get());
    txp.reset();
    // The task's own copy of the handle goes when the task has been cleaned up.
    std::vector<AsrSessionEvent> got;
    sotto::EventReceiver::Status st = sotto::EventReceiver::Status::Empty;
    // Three events are expected first, then possibly Empty for some polls, and Closed only when
    // the last sender copy has gone. Polling absorbs that interval.
    ASSERT_TRUE(wait_until(
        [&] {
            while ((st = rx.try_recv(ev)) == sotto::EventReceiver::Status::Received) got.push_back(ev);
            return st == sotto::EventReceiver::Status::Closed;
        },
        10s));
    EXPECT_EQ(rx.try_recv(ev), sotto::EventReceiver::Status::Closed);
    EXPECT_EQ(got,
              (std::vector<AsrSessionEvent>{AsrSessionEvent::transcript("ni", false),
                                            AsrSessionEvent::transcript("你好", true), AsrSessionEvent::finished()}));
}

TEST(EventChannel, SendsWaitOnceSixteenAreQueued) {
    sotto::Runtime rt;
    auto [tx, rx] = sotto::make_event_channel(rt.executor());
    auto txp = std::make_shared<sotto::EventSender>(std::move(tx));
    // Counts completed sends, not started ones, so it stops at 16 while the next send is
    // suspended.
    auto progress = std::make_shared<std::atomic<int>>(0);
    auto done = run_on<bool>(rt, [txp, progress]() -> asio::awaitable<bool> {
        bool ok = true;
        for (int i = 0; i < 20; ++i) {
            auto sending = txp->send(AsrSessionEvent::transcript(std::to_string(i), false));
            ok = co_await std::move(sending) && ok;
            progress->fetch_add(1);
        }
        co_return ok;
    });
    ASSERT_TRUE(wait_until([&] { return progress->load() == 16; }, 10s));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(progress->load(), 16) << "the 17th send must wait while 16 events are queued";
    EXPECT_FALSE(ready(done));

    std::vector<std::string> texts;
    AsrSessionEvent ev;
    ASSERT_TRUE(wait_until(
        [&] {
            // Each event taken makes room for a waiting send, so the last four arrive over later
            // polls if one pass empties the queue too early.
            while (rx.try_recv(ev) == sotto::EventReceiver::Status::Received)
                texts.push_back(std::get<AsrSessionEvent::Transcript>(ev.value).text);
            return texts.size() == 20;
        },
        10s));
    ASSERT_TRUE(ready(done, 10s));
    EXPECT_TRUE(done.get());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[i], std::to_string(i));
}

TEST(EventChannel, SendsFailOnceTheReceiverIsGoneAlsoWhileWaiting) {
    sotto::Runtime rt;
    auto [tx, rx] = sotto::make_event_channel(rt.executor());
    auto txp = std::make_shared<sotto::EventSender>(std::move(tx));
    // A plain vector suffices because the test reads it only after the future is ready, which
    // orders the coroutine's writes before the read.
    auto results = std::make_shared<std::vector<bool>>();
    auto progress = std::make_shared<std::atomic<int>>(0);
    auto done = run_on<bool>(rt, [txp, results, progress]() -> asio::awaitable<bool> {
        // Sixteen sends fit, and the seventeenth is the one left waiting when the receiver goes.
        for (int i = 0; i < 17; ++i) {
            auto sending = txp->send(AsrSessionEvent::finished());
            results->push_back(co_await std::move(sending));
            progress->fetch_add(1);
        }
        co_return true;
    });
    ASSERT_TRUE(wait_until([&] { return progress->load() == 16; }, 10s));
    EXPECT_FALSE(ready(done, kSettle));
    { auto gone = std::move(rx); }  // the main loop dropped the receiver after Finished
    ASSERT_TRUE(ready(done, 10s));
    // Rethrows anything the coroutine threw, before its results are examined.
    done.get();
    ASSERT_EQ(results->size(), 17u);
    EXPECT_FALSE(results->back()) << "the waiting send must fail";

    // Covers a send that starts after the receiver has gone, as opposed to one already suspended.
    auto late = run_on<bool>(rt, [txp]() -> asio::awaitable<bool> {
        auto sending = txp->send(AsrSessionEvent::transcript("late", true));
        co_return co_await std::move(sending);
    });
    ASSERT_TRUE(ready(late, 10s));
    EXPECT_FALSE(late.get());
}

// ---- audio forwarder --------------------------------------------------------------

TEST(AudioForwarder, MovesEveryChunkThenEndsWhenTheChunkSendersAreGone) {
    sotto::Runtime rt;
    auto [chunk_tx, chunk_rx] = sotto::make_chunk_channel();
    auto [audio_tx, audio_rx] = sotto::make_session_audio_channel(rt.executor());
    auto rxp = std::make_shared<sotto::AudioReceiver>(std::move(audio_rx));
    auto got = run_on<std::vector<AudioChunk>>(rt, [rxp] { return drain(rxp); });
    // The forwarder gets a copy of the session sender while the test keeps its own, so the session
    // channel stays open until both are gone.
    sotto::start_audio_forwarder(std::move(chunk_rx), audio_tx);
    // Ten chunks fit the chunk channel even if the forwarder has not yet taken one, so no offer
    // may be refused.
    for (std::uint8_t i = 0; i < 10; ++i) ASSERT_TRUE(chunk_tx.try_send(chunk_of(i)));
    // The controller's own ends go; only then does the session see the end.
    { auto gone = std::move(chunk_tx); }
    EXPECT_FALSE(ready(got, kSettle)) << "closed while the controller still holds a session-audio sender";
    { auto gone = std::move(audio_tx); }
    ASSERT_TRUE(ready(got, 10s));
    EXPECT_EQ(got.get(), first_chunks(10));
}

TEST(AudioForwarder, EndsWhenTheSessionDropsItsReceiverAndCaptureChunksAreThenDropped) {
    sotto::Runtime rt;
    auto [chunk_tx, chunk_rx] = sotto::make_chunk_channel();
    auto [audio_tx, audio_rx] = sotto::make_session_audio_channel(rt.executor());
    sotto::start_audio_forwarder(std::move(chunk_rx), audio_tx);
    EXPECT_TRUE(chunk_tx.try_send(chunk_of(1)));
    { auto gone = std::move(audio_rx); }  // the session failed
    // The forwarder leaves at its next send and releases the chunk receiver; from
    // then on capture's offers are dropped.
    EXPECT_TRUE(wait_until([&] { return !chunk_tx.try_send(chunk_of(2)); }, 10s));
}

TEST(AudioForwarder, AStalledSessionMakesCaptureDropButNeverBlock) {
    sotto::Runtime rt;
    auto [chunk_tx, chunk_rx] = sotto::make_chunk_channel();
    auto [audio_tx, audio_rx] = sotto::make_session_audio_channel(rt.executor());
    sotto::start_audio_forwarder(std::move(chunk_rx), audio_tx);
    // Nobody receives: 64 chunks fill the session channel, one is held by the
    // forwarder, 64 fill the chunk channel; after that offers are dropped.
    int accepted = 0;
    bool dropped = false;
    ASSERT_TRUE(wait_until(
        [&] {
            // Small bursts leave the forwarder time between polls to move chunks on.
            for (int i = 0; i < 10 && !dropped; ++i) {
                // A refusal before 129 acceptances only means the offers outran the forwarder.
                // With 70 accepted, for instance, dropped stays false and the offers continue;
                // only a refusal at 129 or more counts as the stall.
                if (chunk_tx.try_send(chunk_of(3))) ++accepted;
                else dropped = accepted >= 64 + 64 + 1;
            }
            return dropped;
        },
        10s));
    // The loop stops at the first counted refusal, so a larger total would mean more buffering
    // than 64 + 1 + 64.
    EXPECT_EQ(accepted, 64 + 64 + 1);
    { auto gone = std::move(audio_rx); }
}

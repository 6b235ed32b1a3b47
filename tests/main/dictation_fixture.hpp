#pragma once
// A dictation bench: the real controller, channels and runtime, with recording
// fakes at the desktop seam, a capture that emits scripted chunks from its own
// thread, and scripted recognition sessions.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "main/controller.hpp"
#include "main/flags.hpp"
#include "session/backends.hpp"
#include "session/events.hpp"
#include "session/runtime.hpp"
#include "support/fake_desktop.hpp"
#include "support/test_support.hpp"

namespace sotto::test {

// ---- scripted sessions ------------------------------------------------------------

struct Gate {
    std::atomic<bool> open{false};
};

struct Step {
    enum class Kind { Emit, ReadChunks, ReadToEnd, Hold, Fail, Throw };
    Kind kind = Kind::Emit;
    AsrSessionEvent event = {};
    int count = 0;
    std::shared_ptr<Gate> gate = {};
    std::optional<Error> error = {};
};

inline Step make_step(Step::Kind kind) {
    Step s;
    s.kind = kind;
    return s;
}
inline Step emit(AsrSessionEvent e) {
    Step s = make_step(Step::Kind::Emit);
    s.event = std::move(e);
    return s;
}
inline Step partial(std::string text) { return emit(AsrSessionEvent::transcript(std::move(text), false)); }
inline Step final_text(std::string text) { return emit(AsrSessionEvent::transcript(std::move(text), true)); }
inline Step error_event(std::string message) { return emit(AsrSessionEvent::error(std::move(message))); }
inline Step finished() { return emit(AsrSessionEvent::finished()); }
inline Step read_chunks(int n) {
    Step s = make_step(Step::Kind::ReadChunks);
    s.count = n;
    return s;
}
inline Step read_to_end() { return make_step(Step::Kind::ReadToEnd); }
inline Step hold(std::shared_ptr<Gate> gate) {
    Step s = make_step(Step::Kind::Hold);
    s.gate = std::move(gate);
    return s;
}
inline Step fail(Error e) {
    Step s = make_step(Step::Kind::Fail);
    s.error = std::move(e);
    return s;
}

// The session throws `what` (a std::runtime_error) instead of returning an error.
inline Step throw_error(std::string what) {
    Step s = make_step(Step::Kind::Throw);
    s.error = Error(std::move(what));
    return s;
}

// What one session saw and did (written on the runtime, read by the test).
struct SessionRecord {
    std::string backend;
    std::vector<std::string> args;
    int chunks = 0;
    std::size_t bytes = 0;
    bool audio_closed = false;
    std::vector<bool> send_results;
    bool done = false;
    bool cancelled = false;
};

class SessionLab : public std::enable_shared_from_this<SessionLab> {
public:
    void add_script(std::vector<Step> script);
    // Copies of the records, in start order.
    std::vector<SessionRecord> records() const;
    std::size_t started() const;

    // Used by the session coroutine.
    std::pair<std::vector<Step>, std::size_t> begin(std::string backend, std::vector<std::string> args);
    template <typename F>
    void update(std::size_t index, F f) {
        std::lock_guard lock(mutex_);
        f(records_[index]);
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::vector<Step>> scripts_;
    std::vector<SessionRecord> records_;
};

// Backends whose sessions run the lab's scripts. Without `resolve` the configured
// endpoint is used as it is.
class ScriptedBackends final : public RecognitionBackends {
public:
    using Resolve = std::function<SelfhostEndpoint(const std::string&, const std::string&)>;
    explicit ScriptedBackends(std::shared_ptr<SessionLab> lab, Resolve resolve = {})
        : lab_(std::move(lab)), resolve_(std::move(resolve)) {}
    SelfhostEndpoint resolve_endpoint(const std::string& url, const std::string& token) override;
    boost::asio::awaitable<Status> selfhost(std::string url, std::string language, std::string token,
                                            AudioReceiver audio, EventSender events) override;
    boost::asio::awaitable<Status> volcano(std::string appid, std::string token, std::string resource_id,
                                           std::string language, AudioReceiver audio, EventSender events) override;
    std::optional<DictationBlock> blocked(const std::string& url, const std::string& language) override {
        return block ? block(url, language) : std::nullopt;
    }

    // What blocked() answers (nothing: every dictation goes ahead).
    std::function<std::optional<DictationBlock>(const std::string& url, const std::string& language)> block;

private:
    std::shared_ptr<SessionLab> lab_;
    Resolve resolve_;
};

// ---- the bench ----------------------------------------------------------------------

class DictationTest : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;

    void SetUp() override;
    void TearDown() override;

    // Writes config.toml from the defaults changed by `edit`.
    void write_config(const std::function<void(Config&)>& edit);

    void press() { hotkey_callback(true); }
    void release() { hotkey_callback(false); }
    // One main-loop pass without the sleep.
    void pass();
    // Passes until `cond` holds (bounded; false if it never did).
    bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool pump_until_idle();
    bool session_done(std::size_t index) const {
        const auto records = lab_->records();
        return records.size() > index && records[index].done;
    }  // SESSION_ACTIVE clear and the event receiver dropped

    // Recorded desktop calls since index `from`, with the level-bar texts left out.
    std::vector<std::string> calls(std::size_t from = 0) const;
    std::size_t mark() const { return calls_.size(); }
    bool called(const std::string& call) const;
    std::vector<std::string> tray_states() const;
    // Log records (level, target "sotto", message) as "INFO  sotto] message".
    bool logged(const std::string& record) const;
    int count_logged(const std::string& record) const;
    std::string bar_text() const;

    IsolatedConfigHome home_;
    LogCapture log_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<SessionLab> lab_ = std::make_shared<SessionLab>();
    std::unique_ptr<ScriptedBackends> backends_;
    FakeDesktop fakes_;
    FakeTrayIcon tray_{fakes_.state};
    std::unique_ptr<Controller> controller_;

    // Desktop state the fakes use (main thread).
    Calls& calls_ = fakes_.state.calls;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::uint8_t& level_ = fakes_.state.level;
    std::vector<AudioChunk>& chunks_to_emit_ = fakes_.state.chunks_to_emit;
    std::optional<Error>& capture_error_ = fakes_.state.capture_error;
    std::optional<Error>& paste_error_ = fakes_.state.paste_error;
    std::shared_ptr<std::atomic<bool>>& stream_error_ = fakes_.state.stream_error;  // of the latest capture
};

}  // namespace sotto::test

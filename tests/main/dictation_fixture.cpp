/*
 * Drives the real controller through dictation sessions whose recognition side follows a script. A
 * test queues step lists in the lab; when a backend starts a session, the coroutine takes the
 * oldest list, plays it on the runtime and writes what happened into its own record. The test side
 * runs main-loop passes by hand until a condition holds, then reads the records, desktop calls and
 * log. The lab's mutex guards scripts and records, because both sides touch them.
 */
#include "dictation_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>

#include "overlay/volume_bar.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace sotto::test {

namespace {

// Parameters are taken by value so that they live in the coroutine frame; the shared pointer keeps
// the lab alive for as long as a session can still write to it.
asio::awaitable<Status> run_script(std::shared_ptr<SessionLab> lab, std::string backend, std::vector<std::string> args,
                                   AudioReceiver audio, EventSender events) {
    // The frame owns its script, so the references to steps stay valid across each suspension.
    auto [script, index] = lab->begin(std::move(backend), std::move(args));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    try {
        for (const Step& step : script) {
            switch (step.kind) {
                case Step::Kind::Emit: {
                    asio::awaitable<bool> send = events.send(step.event);
                    const bool ok = co_await std::move(send);
                    // A failed send is only recorded; the script goes on with its next step.
                    lab->update(index, [ok](SessionRecord& r) { r.send_results.push_back(ok); });
                    break;
                }
                case Step::Kind::ReadChunks:
                case Step::Kind::ReadToEnd: {
                    // With a count of 3 this receives at most three chunks, and with 0 none.
                    // ReadToEnd ignores the count and stops only when the audio closes.
                    for (int i = 0; step.kind == Step::Kind::ReadToEnd || i < step.count; ++i) {
                        asio::awaitable<std::optional<AudioChunk>> recv = audio.recv();
                        std::optional<AudioChunk> chunk = co_await std::move(recv);
                        if (!chunk) {
                            lab->update(index, [](SessionRecord& r) { r.audio_closed = true; });
                            // Leaves the receive loop, not the script: later steps still run after
                            // the audio has closed.
                            break;
                        }
                        const std::size_t size = chunk->size();
                        lab->update(index, [size](SessionRecord& r) {
                            r.chunks += 1;
                            r.bytes += size;
                        });
                    }
                    break;
                }
                case Step::Kind::Hold:
                    // Polls the gate every millisecond, suspending in between so that the runtime
                    // can run other work. The test thread may open the gate at any time.
                    while (!step.gate->open.load()) {
                        timer.expires_after(1ms);
                        auto wait = timer.async_wait(asio::use_awaitable);
                        co_await std::move(wait);
                    }
                    break;
                case Step::Kind::Fail:
                    // Marked before returning, since the code after the loop is skipped on this
                    // path.
                    lab->update(index, [](SessionRecord& r) { r.done = true; });
                    co_return *step.error;
                case Step::Kind::Throw:
                    lab->update(index, [](SessionRecord& r) { r.done = true; });
                    // A plain runtime_error is not a system_error, so it passes the handler below
                    // and the record shows done without cancelled.
                    throw std::runtime_error(step.error->message());
            }
        }
    } catch (const boost::system::system_error&) {
        // Cancelling a pending wait surfaces as this exception. The record then has cancelled set
        // and done still false, and the rethrow lets the session's owner see the error.
        lab->update(index, [](SessionRecord& r) { r.cancelled = true; });
        throw;
    }
    lab->update(index, [](SessionRecord& r) { r.done = true; });
    co_return Status{};
}

}  // namespace

// ---- SessionLab ---------------------------------------------------------------------

void SessionLab::add_script(std::vector<Step> script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

std::vector<SessionRecord> SessionLab::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t SessionLab::started() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

// Taking the script and adding the record happen under one lock, so scripts go to sessions in
// start order. The returned index stays valid because records are only appended: the first session
// gets 0, the second 1.
std::pair<std::vector<Step>, std::size_t> SessionLab::begin(std::string backend, std::vector<std::string> args) {
    std::lock_guard lock(mutex_);
    std::vector<Step> script;
    if (scripts_.empty()) {
        script = {read_to_end(), finished()};  // a session that hears nothing
    } else {
        script = std::move(scripts_.front());
        scripts_.pop_front();
    }
    SessionRecord record;
    record.backend = std::move(backend);
    record.args = std::move(args);
    records_.push_back(std::move(record));
    return {std::move(script), records_.size() - 1};
}

SelfhostEndpoint ScriptedBackends::resolve_endpoint(const std::string& url, const std::string& token) {
    return resolve_ ? resolve_(url, token) : SelfhostEndpoint{url, token};
}

asio::awaitable<Status> ScriptedBackends::selfhost(std::string url, std::string language, std::string token,
                                                   AudioReceiver audio, EventSender events) {
    // The argument order here is the order tests find in the record: url, language, token.
    return run_script(lab_, "selfhost", {std::move(url), std::move(language), std::move(token)}, std::move(audio),
                      std::move(events));
}

asio::awaitable<Status> ScriptedBackends::volcano(std::string appid, std::string token, std::string resource_id,
                                                  std::string language, AudioReceiver audio, EventSender events) {
    return run_script(lab_, "volcano",
                      {std::move(appid), std::move(token), std::move(resource_id), std::move(language)},
                      std::move(audio), std::move(events));
}

// ---- DictationTest ------------------------------------------------------------------

void DictationTest::SetUp() {
    // These flags are global and outlive a fixture, so they are cleared before the controller is
    // built.
    RECORDING_STARTED.store(false);
    RECORDING_STOPPED.store(false);
    SESSION_ACTIVE.store(false);
    runtime_ = std::make_unique<Runtime>();
    // The built-in endpoint stands in for an empty URL, as the real resolver does.
    auto resolve = [](const std::string& url, const std::string& token) {
        return url.empty() ? SelfhostEndpoint{"ws://builtin.example/", "builtin-token"} : SelfhostEndpoint{url, token};
    };
    backends_ = std::make_unique<ScriptedBackends>(lab_, resolve);
    // The clock callback reads now_ at each call, so a test moves the controller's time by
    // assigning to it.
    controller_ = std::make_unique<Controller>(fakes_.desktop(), tray_, fakes_.audio, *backends_, *runtime_,
                                               [this] { return now_; });
}

void DictationTest::TearDown() {
    // The shutdown order of the program: slots, runtime, then the rest.
    controller_->release_slots();
    runtime_->shutdown();
    // The controller goes before the runtime it was constructed with.
    controller_.reset();
    runtime_.reset();
    RECORDING_STARTED.store(false);
    RECORDING_STOPPED.store(false);
    SESSION_ACTIVE.store(false);
}

void DictationTest::write_config(const std::function<void(Config&)>& edit) {
    Config c;
    edit(c);
    // A failed assertion returns from this helper only; the calling test carries on unless it
    // checks for the failure.
    ASSERT_TRUE(c.save());
}

void DictationTest::pass() {
    controller_->steps_before_sleep();
    controller_->level_bar();
}

// The condition is tested after a pass and before the deadline, so even a zero timeout gives one
// pass and one check. The deadline uses the real clock, not now_.
bool DictationTest::pump_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pass();
        if (cond()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

bool DictationTest::pump_until_idle() {
    return pump_until([&] { return !SESSION_ACTIVE.load() && !controller_->has_event_receiver(); });
}

std::string DictationTest::bar_text() const { return "overlay:text:🎙️ " + std::string(volume_bar(level_)); }

std::vector<std::string> DictationTest::calls(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls_.size(); ++i) {
        // The prefix alone does not prove a level bar, so the text must also equal the bar of one
        // of the sampled levels. Other text after the same prefix is kept, as is a bar that none
        // of these levels produces.
        if (calls_[i].rfind("overlay:text:🎙️ ", 0) == 0) {
            bool is_bar = false;
            for (int l : {0, 10, 20, 30, 50, 60, 80, 100})
                is_bar = is_bar ||
                         calls_[i] == "overlay:text:🎙️ " + std::string(volume_bar(static_cast<std::uint8_t>(l)));
            if (is_bar) continue;
        }
        out.push_back(calls_[i]);
    }
    return out;
}

bool DictationTest::called(const std::string& call) const {
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

std::vector<std::string> DictationTest::tray_states() const {
    std::vector<std::string> out;
    for (const auto& c : calls_)
        if (c.rfind("tray:", 0) == 0) out.push_back(c.substr(5));
    return out;
}

// Counts records equal to the whole string; a partial match does not count.
int DictationTest::count_logged(const std::string& record) const {
    return static_cast<int>(std::ranges::count(log_.records(), record));
}

bool DictationTest::logged(const std::string& record) const { return count_logged(record) > 0; }

}  // namespace sotto::test

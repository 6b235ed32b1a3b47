#include "mute/platform/linux_pulse_mute.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace sotto::mute::platform {

namespace {

constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

std::string pa_error_text(int err) {
    const char* s = pa_strerror(err);
    return s != nullptr ? s : "Unknown error";
}

// One connection to the sound server on a private, non-threaded mainloop that only
// runs while this object waits for something, and never past its deadline.
class PulseConnection {
public:
    // The clock starts here, so time spent connecting is taken from what the request has left.
    PulseConnection() : deadline_(std::chrono::steady_clock::now() + kMuteTimeout) {
        ml_ = pa_mainloop_new();
        if (ml_ != nullptr) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Sotto");
    }
    // The context uses the mainloop's API, so it is released before the loop is freed.
    ~PulseConnection() {
        if (ctx_ != nullptr) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (ml_ != nullptr) pa_mainloop_free(ml_);
    }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects; the error text on failure.
    std::optional<std::string> connect() {
        if (ctx_ == nullptr) return std::string("Out of memory");
        // The flag keeps libpulse from starting a sound server when none is running.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_text();
        const bool ready = run_until([this] {
            const pa_context_state_t st = pa_context_get_state(ctx_);
            // A failed or terminated context also ends the wait, rather than using up the
            // deadline; the state is therefore checked again below.
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        });
        if (!ready) return std::string("Timeout");
        if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return error_text();
        return std::nullopt;
    }

    // Waits for `op` to finish (its callback sets *done); false on time-out or a
    // lost connection. Takes the operation's reference.
    bool wait(pa_operation* op, const bool& done) {
        // libpulse returns a null operation when the request could not be issued.
        if (op == nullptr) return false;
        const bool finished = run_until([&] { return done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); });
        // The query struct is destroyed before the connection, so a callback still pending must be
        // detached or it could write to a dead object.
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return finished && done;
    }

    pa_context* context() const { return ctx_; }
    std::string error_text() const {
        // After a time-out the context may hold no error of its own, so the deadline is checked
        // first.
        if (std::chrono::steady_clock::now() >= deadline_) return "Timeout";
        return pa_error_text(pa_context_errno(ctx_));
    }

private:
    // Runs the loop one iteration at a time until done() holds, the deadline passes or the loop
    // fails. The condition is tested before the clock, so a reply handled in the last iteration
    // still counts even if time has run out. The remainder is cut to whole microseconds: 800 ns
    // left becomes 0 and is a time-out.
    template <typename Pred>
    bool run_until(Pred done) {
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(ml_, static_cast<int>(left.count())) < 0) return false;
            if (pa_mainloop_poll(ml_) < 0) return false;
            if (pa_mainloop_dispatch(ml_) < 0) return false;
        }
        return true;
    }

    std::chrono::steady_clock::time_point deadline_;
    pa_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
};

struct SinkQuery {
    bool done = false;
    bool found = false;
    bool muted = false;
    std::string name;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<SinkQuery*>(userdata);
    if (eol != 0) {
        q->done = true;  // eol < 0: the server reported an error (no such sink)
        return;
    }
    if (info != nullptr) {
        q->found = true;
        q->muted = info->mute != 0;
        if (info->name != nullptr) q->name = info->name;
    }
}

struct SetQuery {
    bool done = false;
    bool success = false;
};

Result<SinkState> query_sink(const char* name) {
    PulseConnection conn;
    if (auto err = conn.connect()) return Error::with_cause("connect to PulseAudio to read mute state", *err);
    SinkQuery q;
    pa_operation* op = pa_context_get_sink_info_by_name(conn.context(), name, on_sink_info, &q);
    if (!conn.wait(op, q.done) || !q.found) {
        return Error::with_cause(name == std::string_view(kDefaultSink)
                                     ? "read mute state of the default output"
                                     : fmt::format("read mute state of output {}", name),
                                 conn.error_text());
    }
    return SinkState{std::move(q.name), q.muted};
}

// The server's refusal also sets done, so the caller must check success separately.
void on_success(pa_context*, int success, void* userdata) {
    auto* q = static_cast<SetQuery*>(userdata);
    q->success = success != 0;
    q->done = true;
}

}  // namespace

Result<bool> get_default_sink_mute() {
    Result<SinkState> state = query_sink(kDefaultSink);
    if (!state) return state.take_error();
    return state->muted;
}

Result<SinkState> get_default_sink() { return query_sink(kDefaultSink); }

Status set_default_sink_mute(bool muted) { return set_sink_mute(kDefaultSink, muted); }

Status set_sink_mute(const std::string& sink, bool muted, bool* sink_missing) {
    if (sink_missing != nullptr) *sink_missing = false;
    const std::string what =
        sink == kDefaultSink ? std::string("set mute state of the default output") : "set mute state of output " + sink;
    PulseConnection conn;
    if (auto err = conn.connect()) return Error::with_cause("connect to PulseAudio to set mute state", *err);
    SetQuery q;
    pa_operation* op = pa_context_set_sink_mute_by_name(conn.context(), sink.c_str(), muted ? 1 : 0, on_success, &q);
    if (!conn.wait(op, q.done) || !q.success) {
        if (sink_missing != nullptr) *sink_missing = q.done && pa_context_errno(conn.context()) == PA_ERR_NOENTITY;
        return Error::with_cause(what, conn.error_text());
    }
    return {};
}

}  // namespace sotto::mute::platform

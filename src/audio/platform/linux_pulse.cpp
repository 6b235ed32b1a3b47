#include "audio/platform/linux_pulse.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/pipeline.hpp"
#include "common/log.hpp"

namespace sotto::audio::platform {

namespace {

sotto::LogTarget logt("sotto::audio");

constexpr const char* kNoDevice = "No default audio input device available";
constexpr const char* kQueryFailed = "Failed to query supported input configs";
constexpr const char* kBuildFailed = "Failed to build audio input stream";

// Requested capture fragment: the server's default would deliver 2-second bursts.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;

SampleFormat from_pa_format(pa_sample_format_t f) {
    switch (f) {
        case PA_SAMPLE_U8: return SampleFormat::U8;
        case PA_SAMPLE_S16NE: return SampleFormat::I16;
        case PA_SAMPLE_S24NE:
        case PA_SAMPLE_S24_32NE: return SampleFormat::I24;
        case PA_SAMPLE_S32NE: return SampleFormat::I32;
        case PA_SAMPLE_FLOAT32NE: return SampleFormat::F32;
        default: return SampleFormat::Other;
    }
}

// The server converts formats, channel counts and rates for a record stream, so
// every source accepts 16-bit and float samples, mono or its own channel count,
// at any rate the protocol allows.
std::vector<SupportedConfigRange> supported_ranges(const pa_sample_spec& native) {
    std::vector<SupportedConfigRange> ranges;
    for (SampleFormat f : {SampleFormat::I16, SampleFormat::F32}) {
        ranges.push_back({1, 1, PA_RATE_MAX, f});
        if (native.channels != 1) ranges.push_back({native.channels, 1, PA_RATE_MAX, f});
    }
    return ranges;
}

std::string pa_error_text(int err) {
    const char* s = pa_strerror(err);
    return s != nullptr ? s : "Unknown error";
}

class MainloopLock {
public:
    explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
    ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }
    MainloopLock(const MainloopLock&) = delete;
    MainloopLock& operator=(const MainloopLock&) = delete;

private:
    pa_threaded_mainloop* m_;
};

// The process's connection to the audio server: one mainloop thread and one
// context, kept between recordings so that a press does not pay for the thread,
// the connection and the protocol handshake. Only the record stream comes and
// goes with a recording (the microphone is closed while idle). A context that
// failed (the server went away) is replaced at the next start.
//
// The context pointer is guarded by the mainloop's lock.
class PulseConnection {
public:
    static Result<std::shared_ptr<PulseConnection>> shared();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* mainloop() const { return ml_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(ml_); }

    // Locked: the current context, if it is connected (or still connecting).
    pa_context* context() const { return ctx_; }
    bool ready() const { return ctx_ != nullptr && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
    // Locked: starts connecting a new context, dropping the old one.
    Status connect();
    // Locked: disconnects and forgets the current context.
    void drop();

private:
    PulseConnection() = default;
    static void on_context_state(pa_context* c, void* userdata);

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
};

Result<std::shared_ptr<PulseConnection>> PulseConnection::shared() {
    static std::mutex mutex;
    static std::shared_ptr<PulseConnection> instance;
    std::lock_guard<std::mutex> guard(mutex);
    if (instance) return instance;
    std::shared_ptr<PulseConnection> conn(new PulseConnection());
    conn->ml_ = pa_threaded_mainloop_new();
    if (conn->ml_ == nullptr) return Error::with_cause(kNoDevice, "cannot create the PulseAudio mainloop");
    pa_threaded_mainloop_set_name(conn->ml_, "sotto-audio");
    if (pa_threaded_mainloop_start(conn->ml_) < 0)
        return Error::with_cause(kNoDevice, "cannot start the PulseAudio mainloop thread");
    instance = std::move(conn);
    return instance;
}

PulseConnection::~PulseConnection() {
    if (ml_ == nullptr) return;
    {
        MainloopLock lock(ml_);
        drop();
    }
    pa_threaded_mainloop_stop(ml_);  // joins the mainloop thread (a no-op if it never ran)
    pa_threaded_mainloop_free(ml_);
}

Status PulseConnection::connect() {
    drop();
    ctx_ = pa_context_new(api(), "Sotto");
    if (ctx_ == nullptr) return Error::with_cause(kNoDevice, "cannot create the PulseAudio context");
    pa_context_set_state_callback(ctx_, &PulseConnection::on_context_state, this);
    // Never spawn a server of our own: no server means no microphone.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        Error error = Error::with_cause(kNoDevice, pa_error_text(pa_context_errno(ctx_)));
        drop();
        return error;
    }
    return {};
}

void PulseConnection::drop() {
    if (ctx_ == nullptr) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
}

void PulseConnection::on_context_state(pa_context*, void* userdata) {
    // Streams learn of a failed connection through their own state; starts
    // waiting for the connection are woken here.
    pa_threaded_mainloop_signal(static_cast<PulseConnection*>(userdata)->ml_, 0);
}

}  // namespace

// Everything below marked "mainloop" is touched by the callbacks on the mainloop
// thread, and by the starting and stopping thread only while it holds the
// mainloop's lock. The callbacks themselves never wait for anything.
class PulseCapture {
public:
    PulseCapture(std::uint32_t target_rate, ChunkSender sender, std::shared_ptr<std::atomic<bool>> stream_error)
        : target_rate_(target_rate), sender_(std::move(sender)), stream_error_(std::move(stream_error)) {}
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    Status start(std::chrono::milliseconds start_timeout);

private:
    struct SourceInfo {
        std::string name;
        std::string description;
        pa_sample_spec native_format{};
        pa_channel_map map{};
    };

    Status start_locked();
    Status connect_context();
    Status query_default_source();
    Status open_stream();
    void close_stream();
    // Waits on the mainloop until `done` holds; false when the start deadline passed.
    template <typename Pred>
    bool wait_for(Pred done);
    pa_context* ctx() const { return conn_->context(); }
    int context_errno() const { return pa_context_errno(ctx()); }
    bool context_good() const { return ctx() != nullptr && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx())); }
    void report_failure(int err);
    void handle_data(pa_stream* s);

    static void on_stream_state(pa_stream* s, void* userdata);
    static void on_read(pa_stream* s, std::size_t nbytes, void* userdata);
    static void on_source_info(pa_context* c, const pa_source_info* info, int eol, void* userdata);
    static void on_deadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* userdata);

    const std::uint32_t target_rate_;
    std::shared_ptr<PulseConnection> conn_;
    pa_threaded_mainloop* ml_ = nullptr;

    // mainloop
    pa_stream* stream_ = nullptr;
    pa_time_event* deadline_ = nullptr;
    bool timed_out_ = false;
    bool capturing_ = false;
    bool failure_logged_ = false;
    bool source_done_ = false;
    int source_error_ = 0;
    std::optional<SourceInfo> source_;

    // Read callback state (mainloop).
    std::optional<ChunkSender> sender_;
    ConversionParams params_;
    SampleFormat format_ = SampleFormat::I16;
    FrameAssembler assembler_{2};

    std::shared_ptr<std::atomic<bool>> stream_error_;
};

PulseCapture::~PulseCapture() {
    if (ml_ != nullptr) {
        MainloopLock lock(ml_);
        if (deadline_ != nullptr) {
            conn_->api()->time_free(deadline_);
            deadline_ = nullptr;
        }
        close_stream();
    }
    // Only now, with no callback of this stream left to run (they run under the
    // lock taken above, and are gone), the callback's sender goes away.
    sender_.reset();
}

void PulseCapture::close_stream() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

template <typename Pred>
bool PulseCapture::wait_for(Pred done) {
    while (!done()) {
        if (timed_out_) return false;
        pa_threaded_mainloop_wait(ml_);
    }
    return true;
}

Status PulseCapture::start(std::chrono::milliseconds start_timeout) {
    auto conn = PulseConnection::shared();
    if (!conn) return conn.take_error();
    conn_ = std::move(conn).value();
    ml_ = conn_->mainloop();
    MainloopLock lock(ml_);
    const bool reused = conn_->ready();
    if (!reused) {
        if (auto st = conn_->connect(); !st) return st;
    }
    const auto usec = static_cast<pa_usec_t>(std::max<std::int64_t>(0, start_timeout.count())) * PA_USEC_PER_MSEC;
    deadline_ = pa_context_rttime_new(ctx(), pa_rtclock_now() + usec, &PulseCapture::on_deadline, this);
    Status st = start_locked();
    if (!st && reused && !timed_out_ && !context_good()) {
        // The server went away since the last recording (restarted, or replaced):
        // once more on a new connection.
        logt->debug("Audio server connection lost since the last recording, reconnecting");
        close_stream();
        source_done_ = false;
        source_error_ = 0;
        source_.reset();
        st = start_locked();
    }
    conn_->api()->time_free(deadline_);
    deadline_ = nullptr;
    if (!st) {
        close_stream();
        // A connection that did not come up (or timed out) is not kept.
        if (!conn_->ready()) conn_->drop();
        return st;
    }
    capturing_ = true;
    return {};
}

Status PulseCapture::connect_context() {
    if (conn_->ready()) return {};
    if (ctx() == nullptr || !context_good()) {
        if (auto st = conn_->connect(); !st) return st;
    }
    const bool settled = wait_for([this] {
        auto st = pa_context_get_state(ctx());
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!settled) return Error::with_cause(kNoDevice, pa_error_text(PA_ERR_TIMEOUT));
    if (pa_context_get_state(ctx()) != PA_CONTEXT_READY)
        return Error::with_cause(kNoDevice, pa_error_text(context_errno()));
    return {};
}

Status PulseCapture::start_locked() {
    if (auto st = connect_context(); !st) return st;
    if (auto st = query_default_source(); !st) return st;
    return open_stream();
}

Status PulseCapture::query_default_source() {
    pa_operation* op =
        pa_context_get_source_info_by_name(ctx(), "@DEFAULT_SOURCE@", &PulseCapture::on_source_info, this);
    if (op == nullptr) return Error::with_cause(kNoDevice, pa_error_text(context_errno()));
    const bool finished = wait_for([this] { return source_done_ || !context_good(); });
    if (!source_done_) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!finished) return Error::with_cause(kNoDevice, pa_error_text(PA_ERR_TIMEOUT));
    if (!source_done_) return Error::with_cause(kNoDevice, pa_error_text(context_errno()));
    if (!source_)
        return Error::with_cause(kNoDevice, pa_error_text(source_error_ != 0 ? source_error_ : PA_ERR_NOENTITY));
    logt->info("Using input device: {}", source_->description);
    return {};
}

Status PulseCapture::open_stream() {
    if (!pa_sample_spec_valid(&source_->native_format))
        return Error::with_cause(kQueryFailed, pa_error_text(PA_ERR_INVALID));
    const auto ranges = supported_ranges(source_->native_format);
    auto config = find_matching_config(ranges, target_rate_);
    if (!config) {
        logt->warn("Exact config not found, using default input config with resampling");
        config = StreamConfig{source_->native_format.channels, source_->native_format.rate,
                              from_pa_format(source_->native_format.format)};
    }
    logt->info("Audio config: {}Hz, {} ch, {}", config->sample_rate, config->channels,
               sample_format_name(config->sample_format));

    pa_sample_spec ss{};
    switch (config->sample_format) {
        case SampleFormat::I16: ss.format = PA_SAMPLE_S16NE; break;
        case SampleFormat::F32: ss.format = PA_SAMPLE_FLOAT32NE; break;
        default: return Error(fmt::format("Unsupported sample format: {}", sample_format_name(config->sample_format)));
    }
    ss.rate = config->sample_rate;
    ss.channels = static_cast<std::uint8_t>(config->channels);
    if (!pa_sample_spec_valid(&ss)) return Error::with_cause(kBuildFailed, pa_error_text(PA_ERR_INVALID));

    params_ = ConversionParams::for_stream(config->channels, config->sample_rate, target_rate_);
    format_ = config->sample_format;
    assembler_ = FrameAssembler(pa_frame_size(&ss));

    // Keep the source's channel positions when recording in its own layout.
    const pa_channel_map* map = (ss.channels == source_->native_format.channels && pa_channel_map_valid(&source_->map))
                                    ? &source_->map
                                    : nullptr;
    stream_ = pa_stream_new(ctx(), "Sotto capture", &ss, map);
    if (stream_ == nullptr) return Error::with_cause(kBuildFailed, pa_error_text(context_errno()));
    pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
    // DONT_MOVE: a vanished microphone fails the stream instead of silently
    // switching to another source. The stream starts recording at once: data
    // may arrive before the server's reply has been read here.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_->name.c_str(), &attr, flags) < 0)
        return Error::with_cause(kBuildFailed, pa_error_text(context_errno()));

    const bool settled = wait_for([this] {
        auto st = pa_stream_get_state(stream_);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return Error::with_cause(kBuildFailed, pa_error_text(PA_ERR_TIMEOUT));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
        return Error::with_cause(kBuildFailed, pa_error_text(context_errno()));
    return {};
}

void PulseCapture::report_failure(int err) {
    if (!capturing_) return;  // during start-up the failure is start_capture's result
    if (!failure_logged_) {
        failure_logged_ = true;
        logt->error("Audio stream error: {}", pa_error_text(err));
    }
    stream_error_->store(true);
}

void PulseCapture::on_stream_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) self->report_failure(pa_context_errno(self->ctx()));
    pa_threaded_mainloop_signal(self->ml_, 0);
}

void PulseCapture::on_source_info(pa_context* c, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    if (eol < 0) {
        self->source_error_ = pa_context_errno(c);
    } else if (info != nullptr) {
        SourceInfo si;
        si.name = info->name != nullptr ? info->name : "";
        si.description = info->description != nullptr ? info->description : "";
        si.native_format = info->sample_spec;
        si.map = info->channel_map;
        self->source_ = std::move(si);
        return;
    }
    self->source_done_ = true;
    pa_threaded_mainloop_signal(self->ml_, 0);
}

void PulseCapture::on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    self->timed_out_ = true;
    pa_threaded_mainloop_signal(self->ml_, 0);
}

void PulseCapture::on_read(pa_stream* s, std::size_t, void* userdata) {
    static_cast<PulseCapture*>(userdata)->handle_data(s);
}

// One chunk per callback: everything readable now, plus the partial frame left
// over from the previous callback; a trailing partial frame waits for the next.
void PulseCapture::handle_data(pa_stream* s) {
    for (;;) {
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        if (data != nullptr) assembler_.append({static_cast<const std::uint8_t*>(data), n});
        else assembler_.hole();
        pa_stream_drop(s);
    }
    const std::vector<std::uint8_t> bytes = assembler_.take();
    const std::size_t whole = bytes.size();
    if (whole == 0) return;

    std::optional<AudioChunk> chunk;
    if (format_ == SampleFormat::F32) {
        std::vector<float> samples(whole / sizeof(float));
        std::memcpy(samples.data(), bytes.data(), whole);
        chunk = convert_buffer_f32(params_, samples);
    } else {
        std::vector<std::int16_t> samples(whole / sizeof(std::int16_t));
        std::memcpy(samples.data(), bytes.data(), whole);
        chunk = convert_buffer_i16(params_, samples);
    }
    if (chunk && sender_) sender_->try_send(std::move(*chunk));  // never waits; a full channel drops it
}

void PulseCaptureDeleter::operator()(PulseCapture* p) const noexcept { delete p; }

Result<PulseCapturePtr> open_default_input(std::uint32_t target_rate, ChunkSender chunk_sender,
                                           std::shared_ptr<std::atomic<bool>> stream_error,
                                           std::chrono::milliseconds start_timeout) {
    PulseCapturePtr capture(new PulseCapture(target_rate, std::move(chunk_sender), std::move(stream_error)));
    if (auto st = capture->start(start_timeout); !st)
        return st.take_error();  // the capture (and the sender) is destroyed
    return capture;
}

}  // namespace sotto::audio::platform

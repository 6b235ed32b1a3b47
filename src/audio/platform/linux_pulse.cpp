#include "audio/platform/linux_pulse.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/pipeline.hpp"
#include "common/log.hpp"

namespace sotto::audio::platform {

namespace {

sotto::LogTarget logt("sotto::audio");

constexpr const char* NO_DEVICE = "No default audio input device available";
constexpr const char* QUERY_FAILED = "Failed to query supported input configs";
constexpr const char* BUILD_FAILED = "Failed to build audio input stream";
constexpr const char* START_FAILED = "Failed to start audio stream";

// Upper bound for everything start-up waits on, so that a wedged server cannot
// hang the caller.
constexpr pa_usec_t START_TIMEOUT_USEC = 5 * PA_USEC_PER_SEC;
// Requested capture fragment: the server's default would deliver 2-second bursts.
constexpr pa_usec_t FRAGMENT_USEC = 20 * PA_USEC_PER_MSEC;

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

}  // namespace

// Everything below marked "mainloop" is touched by the callbacks on the mainloop
// thread, and by the starting thread only while it holds the mainloop's lock (or
// before the thread runs / after it has been joined). The callbacks themselves
// never wait for anything.
class PulseCapture {
public:
    PulseCapture(std::uint32_t target_rate, ChunkSender sender, std::shared_ptr<std::atomic<bool>> stream_error)
        : target_rate_(target_rate), sender_(std::move(sender)), stream_error_(std::move(stream_error)) {}
    ~PulseCapture();
    PulseCapture(const PulseCapture&) = delete;
    PulseCapture& operator=(const PulseCapture&) = delete;

    Status start();

private:
    struct SourceInfo {
        std::string name;
        std::string description;
        pa_sample_spec native_format{};
        pa_channel_map map{};
    };

    Status start_locked();
    Status query_default_source();
    Status open_stream();
    Status uncork();
    // Waits on the mainloop until `done` holds; false when the start deadline passed.
    template <typename Pred>
    bool wait_for(Pred done);
    int context_errno() const { return pa_context_errno(ctx_); }
    bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }
    void report_failure(int err);
    void handle_data(pa_stream* s);

    static void on_context_state(pa_context* c, void* userdata);
    static void on_stream_state(pa_stream* s, void* userdata);
    static void on_read(pa_stream* s, std::size_t nbytes, void* userdata);
    static void on_source_info(pa_context* c, const pa_source_info* info, int eol, void* userdata);
    static void on_success(pa_stream* s, int success, void* userdata);
    static void on_deadline(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv, void* userdata);

    const std::uint32_t target_rate_;
    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;

    // mainloop
    pa_time_event* deadline_ = nullptr;
    bool timed_out_ = false;
    bool capturing_ = false;
    bool failure_logged_ = false;
    bool source_done_ = false;
    int source_error_ = 0;
    std::optional<SourceInfo> source_;
    bool op_done_ = false;
    bool op_success_ = false;

    // Read callback state (mainloop).
    std::optional<ChunkSender> sender_;
    ConversionParams params_;
    SampleFormat format_ = SampleFormat::I16;
    FrameAssembler assembler_{2};

    std::shared_ptr<std::atomic<bool>> stream_error_;
};

PulseCapture::~PulseCapture() {
    if (ml_ != nullptr) {
        {
            MainloopLock lock(ml_);
            if (deadline_ != nullptr) {
                pa_threaded_mainloop_get_api(ml_)->time_free(deadline_);
                deadline_ = nullptr;
            }
            if (stream_ != nullptr) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            if (ctx_ != nullptr) {
                pa_context_set_state_callback(ctx_, nullptr, nullptr);
                pa_context_disconnect(ctx_);
                pa_context_unref(ctx_);
                ctx_ = nullptr;
            }
        }
        pa_threaded_mainloop_stop(ml_);  // joins the mainloop thread
        pa_threaded_mainloop_free(ml_);
        ml_ = nullptr;
    }
    // Only now, with no callback left to run, the callback's sender goes away.
    sender_.reset();
}

template <typename Pred>
bool PulseCapture::wait_for(Pred done) {
    while (!done()) {
        if (timed_out_) return false;
        pa_threaded_mainloop_wait(ml_);
    }
    return true;
}

Status PulseCapture::start() {
    ml_ = pa_threaded_mainloop_new();
    if (ml_ == nullptr) return Error::with_cause(NO_DEVICE, "cannot create the PulseAudio mainloop");
    pa_threaded_mainloop_set_name(ml_, "sotto-audio");
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Sotto");
    if (ctx_ == nullptr) return Error::with_cause(NO_DEVICE, "cannot create the PulseAudio context");
    pa_context_set_state_callback(ctx_, &PulseCapture::on_context_state, this);
    // Never spawn a server of our own: no server means no microphone.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return Error::with_cause(NO_DEVICE, pa_error_text(context_errno()));
    if (pa_threaded_mainloop_start(ml_) < 0)
        return Error::with_cause(NO_DEVICE, "cannot start the PulseAudio mainloop thread");
    MainloopLock lock(ml_);
    return start_locked();
}

Status PulseCapture::start_locked() {
    deadline_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + START_TIMEOUT_USEC, &PulseCapture::on_deadline, this);

    const bool settled = wait_for([this] {
        auto st = pa_context_get_state(ctx_);
        return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!settled) return Error::with_cause(NO_DEVICE, pa_error_text(PA_ERR_TIMEOUT));
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
        return Error::with_cause(NO_DEVICE, pa_error_text(context_errno()));

    if (auto st = query_default_source(); !st) return st;
    if (auto st = open_stream(); !st) return st;
    if (auto st = uncork(); !st) return st;

    capturing_ = true;
    pa_threaded_mainloop_get_api(ml_)->time_free(deadline_);
    deadline_ = nullptr;
    return {};
}

Status PulseCapture::query_default_source() {
    pa_operation* op =
        pa_context_get_source_info_by_name(ctx_, "@DEFAULT_SOURCE@", &PulseCapture::on_source_info, this);
    if (op == nullptr) return Error::with_cause(NO_DEVICE, pa_error_text(context_errno()));
    const bool finished = wait_for([this] { return source_done_ || !context_good(); });
    if (!source_done_) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!finished) return Error::with_cause(NO_DEVICE, pa_error_text(PA_ERR_TIMEOUT));
    if (!source_done_) return Error::with_cause(NO_DEVICE, pa_error_text(context_errno()));
    if (!source_)
        return Error::with_cause(NO_DEVICE, pa_error_text(source_error_ != 0 ? source_error_ : PA_ERR_NOENTITY));
    logt->info("Using input device: {}", source_->description);
    return {};
}

Status PulseCapture::open_stream() {
    if (!pa_sample_spec_valid(&source_->native_format))
        return Error::with_cause(QUERY_FAILED, pa_error_text(PA_ERR_INVALID));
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
    if (!pa_sample_spec_valid(&ss)) return Error::with_cause(BUILD_FAILED, pa_error_text(PA_ERR_INVALID));

    params_ = ConversionParams::for_stream(config->channels, config->sample_rate, target_rate_);
    format_ = config->sample_format;
    assembler_ = FrameAssembler(pa_frame_size(&ss));

    // Keep the source's channel positions when recording in its own layout.
    const pa_channel_map* map = (ss.channels == source_->native_format.channels && pa_channel_map_valid(&source_->map))
                                    ? &source_->map
                                    : nullptr;
    stream_ = pa_stream_new(ctx_, "Sotto capture", &ss, map);
    if (stream_ == nullptr) return Error::with_cause(BUILD_FAILED, pa_error_text(context_errno()));
    pa_stream_set_state_callback(stream_, &PulseCapture::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &ss));
    // DONT_MOVE: a vanished microphone fails the stream instead of silently
    // switching to another source.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source_->name.c_str(), &attr, flags) < 0)
        return Error::with_cause(BUILD_FAILED, pa_error_text(context_errno()));

    const bool settled = wait_for([this] {
        auto st = pa_stream_get_state(stream_);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return Error::with_cause(BUILD_FAILED, pa_error_text(PA_ERR_TIMEOUT));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
        return Error::with_cause(BUILD_FAILED, pa_error_text(context_errno()));
    return {};
}

Status PulseCapture::uncork() {
    op_done_ = false;
    op_success_ = false;
    pa_operation* op = pa_stream_cork(stream_, 0, &PulseCapture::on_success, this);
    if (op == nullptr) return Error::with_cause(START_FAILED, pa_error_text(context_errno()));
    const bool finished = wait_for([this] { return op_done_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
    if (!op_done_) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!finished) return Error::with_cause(START_FAILED, pa_error_text(PA_ERR_TIMEOUT));
    if (!op_success_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
        return Error::with_cause(START_FAILED, pa_error_text(context_errno()));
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

void PulseCapture::on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    if (pa_context_get_state(c) == PA_CONTEXT_FAILED) self->report_failure(pa_context_errno(c));
    pa_threaded_mainloop_signal(self->ml_, 0);
}

void PulseCapture::on_stream_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) self->report_failure(pa_context_errno(self->ctx_));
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

void PulseCapture::on_success(pa_stream*, int success, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    self->op_done_ = true;
    self->op_success_ = success != 0;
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
                                           std::shared_ptr<std::atomic<bool>> stream_error) {
    PulseCapturePtr capture(new PulseCapture(target_rate, std::move(chunk_sender), std::move(stream_error)));
    if (auto st = capture->start(); !st) return st.take_error();  // the capture (and the sender) is destroyed
    return capture;
}

}  // namespace sotto::audio::platform

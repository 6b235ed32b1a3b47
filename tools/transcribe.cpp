// sotto-transcribe: runs one real recognition session from a WAV file or the
// microphone, through the same session code as a dictation, and prints every
// session event as one JSON object per line.
//
//   sotto-transcribe [options] FILE.wav
//   sotto-transcribe [options] --mic SECONDS
//
// Exit status: 0 the session finished, 1 the session failed or reported an error,
// 2 bad usage or unreadable input.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "asr_selfhost/protocol.hpp"
#include "asr_selfhost/session.hpp"
#include "audio/capture.hpp"
#include "audio/pipeline.hpp"
#include "common/first_line.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "session/channels.hpp"
#include "session/recognition_task.hpp"
#include "session/runtime.hpp"
#include "tools/transcribe_volcano.hpp"
#include "tools/wav.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace sotto::tools {
namespace {

constexpr int kExitFinished = 0;
constexpr int kExitSessionFailed = 1;
// Shared by usage_error and input_error, so it also covers a configuration that does not load, a
// sample rate out of range and a microphone that does not start.
constexpr int kExitUsage = 2;

// Goes to standard output for --help and to standard error after a usage error. The defaults named
// in it are plain text: the 20 ms chunk has to be kept in step with Options::chunk_ms by hand.
constexpr std::string_view kUsage =
    "usage: sotto-transcribe [options] FILE.wav\n"
    "       sotto-transcribe [options] --mic SECONDS\n"
    "\n"
    "Runs one recognition session and prints each event as a JSON line.\n"
    "\n"
    "options:\n"
    "  --mic SECONDS        record that long from the default microphone\n"
    "  --save-wav FILE      also write the exact PCM that was sent, as a WAV file\n"
    "  --backend NAME       selfhost or volcano (default: from the configuration)\n"
    "  --url URL            self-hosted server URL\n"
    "  --token TOKEN        access token (other users can see it in the process list)\n"
    "  --token-file FILE    read the access token from the first line of FILE\n"
    "  --language LANG      recognition language\n"
    "  --ca-file PEM        an extra trusted root certificate for wss://\n"
    "  --realtime           send chunks paced at the audio's own rate\n"
    "  --chunk-ms N         chunk length in milliseconds (default 20)\n"
    "  --appid ID           Volcano App ID\n"
    "  --resource-id ID     Volcano resource id\n"
    "  --volcano-url URL    Volcano endpoint\n"
    "  --connect-timeout MS bound of the connection (default 5000 selfhost,\n"
    "                       10000 Volcano)\n"
    "  --ready-timeout MS   selfhost: wait for the server's ready message\n"
    "                       (default 5000)\n"
    "  --reader-wait MS     wait for the results after the last audio\n"
    "                       (default 10000)\n"
    "  --help               show this text\n"
    "\n"
    "Values not given come from the configuration file. Without --token or\n"
    "--token-file, the environment variable SOTTO_TOKEN, when set, is the token.\n"
    "Logs go to standard error (SPDLOG_LEVEL sets the level).\n";

LogTarget logt("sotto");

struct Options {
    // An empty optional means that the option was not given, which lets backend_for fall back to
    // the configuration. After parse_args, exactly one of file and mic_seconds is set.
    std::optional<std::string> file;
    std::optional<double> mic_seconds;
    std::optional<std::string> save_wav;
    std::optional<std::string> backend;
    std::optional<std::string> url;
    // Holds the value of --token at first; options_from then overwrites it with the token that
    // given_token picked from all the sources.
    std::optional<std::string> token;
    std::optional<std::string> token_file;
    std::optional<std::string> language;
    std::optional<std::string> ca_file;
    bool realtime = false;
    unsigned chunk_ms = 20;
    // Session bounds; the sessions' own defaults when not given.
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> ready_timeout;
    std::optional<std::chrono::milliseconds> reader_wait;
    VolcanoArgs volcano;
};

struct UsageError {
    // Shown by options_from, which catches this type and turns it into an Exit with the usage
    // text.
    std::string message;
};

namespace po = boost::program_options;

// Value options (each may be given more than once: the last one counts), the two
// switches, and the input file as the positional argument.
po::options_description option_table() {
    po::options_description table;
    // A vector collects repeated options, where a plain string value would make Boost throw on the
    // second occurrence. last() then picks the final one.
    const auto values = [] { return po::value<std::vector<std::string>>(); };
    // The two switches take no value, so their vectors stay empty. Test them with count(); last()
    // would call back() on an empty vector.
    table.add_options()("help,h", values()->zero_tokens())("realtime", values()->zero_tokens());
    for (const char* name :
         {"mic", "save-wav", "backend", "url", "token", "token-file", "language", "ca-file", "chunk-ms", "appid",
          "resource-id", "volcano-url", "connect-timeout", "ready-timeout", "reader-wait", "input"}) {
        table.add_options()(name, values());
    }
    return table;
}

po::variables_map parse_command_line(int argc, char** argv) {
    po::positional_options_description inputs;
    // -1 puts any number of positional arguments under "input", so a second file gets past the
    // parser and parse_args can refuse it with its own message.
    inputs.add("input", -1);
    // Whole option names only, and no values glued to short options.
    const int style = po::command_line_style::unix_style & ~po::command_line_style::allow_guessing &
                      ~po::command_line_style::allow_sticky;
    po::variables_map vm;
    try {
        // The handlers below go from the derived exception types to po::error, their common base;
        // with the base first, the more specific messages would never be reached.
        po::store(po::command_line_parser(argc, argv).options(option_table()).positional(inputs).style(style).run(),
                  vm);
    } catch (const po::unknown_option& e) {
        throw UsageError{fmt::format("unknown option {}", e.get_option_name())};
    } catch (const po::invalid_command_line_syntax& e) {
        if (e.kind() == po::invalid_command_line_syntax::missing_parameter) {
            throw UsageError{fmt::format("{} needs a value", e.get_option_name())};
        }
        throw UsageError{e.what()};
    } catch (const po::error& e) {
        throw UsageError{e.what()};
    }
    return vm;
}

// With "--url a --url b" this returns b. For value options only, since those have at least one
// element once they are present.
std::optional<std::string> last(const po::variables_map& vm, const char* name) {
    if (vm.count(name) == 0) return std::nullopt;
    return vm[name].as<std::vector<std::string>>().back();
}

double mic_seconds(const std::string& v) {
    char* end = nullptr;
    const double s = std::strtod(v.c_str(), &end);
    // strtod stops at the first character it can't use, so "5s" leaves end on the 's' and is
    // refused. !(s > 0) also catches NaN, which s <= 0 would let through, and infinity fails the
    // upper bound. 0.5 and 3600 are accepted, 0 is not.
    if (v.empty() || *end != '\0' || !(s > 0) || s > 3600) {
        throw UsageError{fmt::format("--mic: not a number of seconds between 0 and 3600: {}", v)};
    }
    return s;
}

unsigned chunk_ms(const std::string& v) {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // The text has to be used up to its end, which refuses "20ms" and "2.5". A number too large
    // for long comes back as the limit of long and fails the range test. That test comes before
    // the cast, so a negative number can't wrap into a large unsigned one.
    if (v.empty() || *end != '\0' || n < 1 || n > 10000) {
        throw UsageError{fmt::format("--chunk-ms: expected a whole number from 1 to 10000, got {}", v)};
    }
    return static_cast<unsigned>(n);
}

// A time-out option: whole milliseconds from 1 to an hour.
std::chrono::milliseconds milliseconds(const char* name, const std::string& v) {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // The bounds also catch overflow, as strtol then returns the limit of long. The option's name
    // is passed in for the message, as three options share this function.
    if (v.empty() || *end != '\0' || n < 1 || n > 3600000) {
        throw UsageError{fmt::format("--{}: expected milliseconds from 1 to 3600000, got {}", name, v)};
    }
    return std::chrono::milliseconds(n);
}

// Parses the command line; nullopt after printing the help text.
std::optional<Options> parse_args(int argc, char** argv) {
    const po::variables_map vm = parse_command_line(argc, argv);
    // Tested before the values are looked at, so "--help --mic abc" still prints the help. An
    // unknown option has already been refused by parse_command_line.
    if (vm.count("help") != 0) {
        std::cout << kUsage;
        return std::nullopt;
    }
    Options o;
    if (auto v = last(vm, "mic")) o.mic_seconds = mic_seconds(*v);
    o.save_wav = last(vm, "save-wav");
    o.backend = last(vm, "backend");
    // Checked here because backend_for compares the name with "volcano" alone and takes anything
    // else as the self-hosted backend.
    if (o.backend && *o.backend != "selfhost" && *o.backend != "volcano") {
        throw UsageError{fmt::format("--backend: expected selfhost or volcano, got {}", *o.backend)};
    }
    o.url = last(vm, "url");
    o.token = last(vm, "token");
    o.token_file = last(vm, "token-file");
    o.language = last(vm, "language");
    o.ca_file = last(vm, "ca-file");
    o.realtime = vm.count("realtime") != 0;
    if (auto v = last(vm, "chunk-ms")) o.chunk_ms = chunk_ms(*v);
    if (auto v = last(vm, "connect-timeout")) o.connect_timeout = milliseconds("connect-timeout", *v);
    if (auto v = last(vm, "ready-timeout")) o.ready_timeout = milliseconds("ready-timeout", *v);
    if (auto v = last(vm, "reader-wait")) o.reader_wait = milliseconds("reader-wait", *v);
    o.volcano.appid = last(vm, "appid");
    o.volcano.resource_id = last(vm, "resource-id");
    o.volcano.url = last(vm, "volcano-url");
    if (vm.count("input") != 0) {
        const auto& files = vm["input"].as<std::vector<std::string>>();
        if (files.size() > 1) throw UsageError{"only one input file can be given"};
        o.file = files.front();
    }
    // These checks leave exactly one source of audio. run() relies on that: it moves its one audio
    // sender into either the microphone feed or the file feed.
    if (o.file && o.mic_seconds) throw UsageError{"give either FILE.wav or --mic SECONDS, not both"};
    if (!o.file && !o.mic_seconds) throw UsageError{"no input: give FILE.wav or --mic SECONDS"};
    if (o.token && o.token_file) throw UsageError{"give either --token or --token-file, not both"};
    // One --ca-file serves both backends. The token is copied to the Volcano arguments later, in
    // options_from, once its source is settled.
    o.volcano.ca_file = o.ca_file;
    return o;
}

// The token from --token, --token-file or SOTTO_TOKEN, in that order; nullopt when
// none is given (the configuration's applies then).
Result<std::optional<std::string>> given_token(const Options& o) {
    // Presence counts, not content: an empty --token is still a given token and hides the sources
    // below it.
    if (o.token) return o.token;
    if (o.token_file) {
        auto content = read_file(*o.token_file, fmt::format("cannot read {}", *o.token_file));
        // A token file that can't be read, or has no token on its first line, is an error. The
        // search does not go on to SOTTO_TOKEN, so a mistyped path is noticed.
        if (!content) return content.take_error();
        auto token = first_line_trimmed(*content);
        if (!token) return Error(fmt::format("{} holds no token on its first line", *o.token_file));
        return token;
    }
    // A variable that is set but empty also counts as given, and so takes the place of the
    // configured token.
    if (const char* env = std::getenv("SOTTO_TOKEN")) return std::optional<std::string>(env);
    return std::optional<std::string>();
}

std::string event_json(const AsrSessionEvent& ev) {
    // The ordered variant keeps the keys in the order they are set, so "type" comes first on each
    // line.
    nlohmann::ordered_json j;
    if (const auto* t = std::get_if<AsrSessionEvent::Transcript>(&ev.value)) {
        j["type"] = "transcript";
        j["text"] = t->text;
        j["is_final"] = t->is_final;
    } else if (const auto* e = std::get_if<AsrSessionEvent::Error>(&ev.value)) {
        j["type"] = "error";
        j["message"] = e->message;
    } else {
        // This branch takes whatever is neither a transcript nor an error, so a new kind of event
        // needs a branch of its own above it.
        j["type"] = "finished";
    }
    // The -1 keeps the object on one line, which the output format depends on. The replace handler
    // turns invalid UTF-8 into U+FFFD, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the recognition task needs, resolved from the options and the configuration.
struct Backend {
    // Selects which members count: url, token and selfhost_options for the self-hosted session,
    // config and volcano_args for Volcano. The language is used by both.
    bool volcano = false;
    std::string url;
    std::string token;
    std::string language;
    asr_selfhost::SessionOptions selfhost_options;
    Config config;
    VolcanoArgs volcano_args;
};

// The session of the selected backend.
asio::awaitable<Status> backend_session(Backend backend, AudioReceiver audio, EventSender events) {
    // The Backend was taken by value, so this coroutine's frame owns its strings for as long as
    // the inner session is awaited.
    if (backend.volcano) {
        asio::awaitable<Status> session = run_volcano_backend(
            std::move(backend.config), std::move(backend.volcano_args), backend.language, std::move(audio), events);
        co_return co_await std::move(session);
    }
    asio::awaitable<Status> session = asr_selfhost::run_session(
        backend.url, backend.language, backend.token, std::move(audio), events, std::move(backend.selfhost_options));
    co_return co_await std::move(session);
}

// Splits PCM bytes into chunks of `chunk_bytes` (the last one may be shorter).
std::vector<AudioChunk> split_chunks(const std::vector<std::uint8_t>& pcm, std::size_t chunk_bytes) {
    std::vector<AudioChunk> chunks;
    // chunk_bytes must not be 0, or the loop would never advance; run() guarantees at least one
    // sample. For 100 bytes in chunks of 40 the pieces are 40, 40 and 20, and empty input gives no
    // chunks.
    for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
        const std::size_t n = std::min(chunk_bytes, pcm.size() - at);
        chunks.emplace_back(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                            pcm.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return chunks;
}

// Ends the run with an exit status (after the message has been printed).
struct Exit {
    // Thrown from anywhere below run() and turned into the process's status in main(), so the
    // stack unwinds normally on the way out.
    int status;
};

Exit usage_error(const std::string& message) {
    // Prints at once but only returns the Exit, so that the caller's own throw shows where the
    // flow ends.
    std::cerr << "sotto-transcribe: " << message << "\n\n" << kUsage;
    return Exit{kExitUsage};
}

Exit input_error(const std::string& message) {
    // For a well-formed command line whose input is unusable: the same status as a usage error,
    // but without the long usage text.
    std::cerr << "sotto-transcribe: " << message << "\n";
    return Exit{kExitUsage};
}

// The options with the token resolved; Exit{0} after the help text.
Options options_from(int argc, char** argv) {
    std::optional<Options> parsed;
    try {
        parsed = parse_args(argc, argv);
    } catch (const UsageError& e) {
        throw usage_error(e.message);
    }
    // An empty result means that the help was printed, which counts as success.
    if (!parsed) throw Exit{kExitFinished};
    auto token = given_token(*parsed);
    if (!token) throw input_error(fmt::format("{:#}", token.error()));
    // Still empty when no source gave a token; backend_for then uses the configured one. The
    // Volcano copy has to come after this assignment to receive the resolved value.
    parsed->token = std::move(*token);
    parsed->volcano.token = parsed->token;
    return std::move(*parsed);
}

Backend backend_for(const Options& opts, const Config& config) {
    Backend backend;
    // The command line wins over the configuration here and for the other values. Options that
    // belong to the backend not chosen are refused below instead of being silently ignored.
    backend.volcano = opts.backend.value_or(config.api.backend) == "volcano";
    backend.language = opts.language.value_or(config.api.language);
    if (backend.volcano) {
        if (!volcano_backend_available()) throw input_error("the Volcano backend is not built yet");
        if (opts.url) throw usage_error("--url is for the selfhost backend; use --volcano-url");
        if (opts.ready_timeout) throw usage_error("--ready-timeout is for the selfhost backend");
        backend.config = config;
        backend.volcano_args = opts.volcano;
        // Assigned only when given, so that the session's own default stays in place otherwise.
        if (opts.connect_timeout) backend.volcano_args.session.connect_timeout = *opts.connect_timeout;
        if (opts.reader_wait) backend.volcano_args.session.reader_wait = *opts.reader_wait;
        return backend;
    }
    // The token and ca_file of the Volcano arguments are left out of this test because they are
    // copies of options that both backends share.
    if (opts.volcano.appid || opts.volcano.resource_id || opts.volcano.url) {
        throw usage_error("--appid, --resource-id and --volcano-url need --backend volcano");
    }
    auto endpoint = asr_selfhost::resolve_endpoint(opts.url.value_or(config.api.selfhost_url),
                                                   opts.token.value_or(config.api.selfhost_token));
    if (opts.token) endpoint.token = *opts.token;  // an explicit token always wins
    backend.url = endpoint.url;
    backend.token = endpoint.token;
    if (opts.connect_timeout) backend.selfhost_options.connect_timeout = *opts.connect_timeout;
    if (opts.ready_timeout) backend.selfhost_options.ready_timeout = *opts.ready_timeout;
    if (opts.reader_wait) backend.selfhost_options.reader_wait = *opts.reader_wait;
    if (opts.ca_file) {
        // Read now, so that an unreadable certificate ends the run as bad input before a session
        // is started.
        auto pem = read_file(*opts.ca_file, fmt::format("cannot read {}", *opts.ca_file));
        if (!pem) throw input_error(fmt::format("{:#}", pem.error()));
        backend.selfhost_options.extra_root_pem = std::move(*pem);
    }
    return backend;
}

// The audio of a file, converted up front exactly as the capture pipeline does.
std::vector<std::uint8_t> file_pcm(const std::string& file, std::uint32_t rate) {
    auto wav = read_wav_file(file);
    if (!wav) throw input_error(fmt::format("{:#}", wav.error()));
    // The last two arguments are true only when the rates differ and when there is more than one
    // channel, so a mono file already at the target rate asks for neither conversion.
    const auto mono = audio::process_samples_i16(wav->samples, wav->channels, wav->sample_rate, rate,
                                                 wav->sample_rate != rate, wav->channels > 1);
    auto pcm = audio::i16_to_le_bytes(mono);
    logt->info("Read {}: {} Hz, {} channel(s), {} samples; sending {} bytes at {} Hz mono", file, wav->sample_rate,
               wav->channels, wav->samples.size(), pcm.size(), rate);
    return pcm;
}

// Feeds the session's audio channel from a file or the microphone on threads of its
// own, and keeps a copy of what went out (for --save-wav).
class AudioFeed {
public:
    AudioFeed() = default;
    // The threads hold this object's address, so it must stay in one place until they are joined.
    AudioFeed(const AudioFeed&) = delete;
    AudioFeed& operator=(const AudioFeed&) = delete;
    // Destroying a std::thread that is still joinable ends the program, so an early exit has to
    // join too. A second finish() does nothing, because the threads are no longer joinable.
    ~AudioFeed() { finish(); }

    // Chunks of `chunk_samples`, at once or paced at the audio's own rate.
    void start_file(std::vector<std::uint8_t> pcm, std::size_t chunk_samples, std::uint32_t rate, bool realtime,
                    AudioSender tx) {
        // Stored before the thread is created, so the thread can read it without a lock.
        sent_ = std::move(pcm);
        feeder_ = std::thread([this, chunk_samples, rate, realtime, tx = std::move(tx)]() mutable {
            // Two bytes per 16-bit sample: 320 samples make chunks of 640 bytes.
            const auto chunks = split_chunks(sent_, chunk_samples * 2);
            const auto start = std::chrono::steady_clock::now();
            // Computed from the samples and not from --chunk-ms, which may have been rounded down:
            // 20 ms at 11025 Hz is 220 samples, or about 19.95 ms. Pacing by 20 ms would fall
            // slowly behind the audio.
            const auto chunk_duration = std::chrono::duration<double>(static_cast<double>(chunk_samples) / rate);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                if (realtime) {
                    // Each deadline counts from the common start, so a slow send does not push
                    // back the later chunks. With 20 ms chunks, chunk 0 goes at once and chunk 50
                    // after one second.
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(chunk_duration * i));
                }
                if (!tx.send_blocking(chunks[i])) break;
            }
        });
    }

    // The capture chain of a dictation (chunk channel, capture callback, forwarder)
    // for `seconds`, then stopped like the end of a dictation.
    void start_microphone(std::uint32_t rate, double seconds, AudioSender tx) {
        auto [chunk_tx, chunk_rx] = make_chunk_channel();
        auto started = audio::start_capture(rate, chunk_tx);
        // Thrown before either thread exists, so there is nothing to join yet.
        if (!started) throw input_error(fmt::format("cannot start the microphone: {:#}", started.error()));
        feeder_ = std::thread([this, tx = std::move(tx), rx = std::move(chunk_rx)]() mutable {
            while (auto chunk = rx.recv()) {
                // Copied before the chunk is moved into the session's channel, since its content
                // can't be relied on afterwards.
                sent_.insert(sent_.end(), chunk->begin(), chunk->end());
                if (!tx.send_blocking(std::move(*chunk))) break;
            }
        });
        recorder_ =
            std::thread([this, seconds, capture = std::move(*started), own_sender = std::move(chunk_tx)]() mutable {
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(seconds));
                // Wakes every 10 ms to look at the clock, at stop_ and at the stream's error flag,
                // so a session that ends early does not have to wait for the full recording time.
                while (std::chrono::steady_clock::now() < until && !stop_.load()) {
                    if (capture.stream_error && capture.stream_error->load()) {
                        logt->error("Audio stream error, stopping the recording");
                        break;
                    }
                    std::this_thread::sleep_for(10ms);
                }
                // The capture and this thread each hold a sender of the chunk channel. Both are
                // let go here so that the feeder's recv() loop can come to its end.
                capture = {};
                own_sender = ChunkSender{};
            });
    }

    // Stops recording (the session is over) and waits for both threads.
    void finish() {
        // The recorder is joined first because the feeder waits for chunks until the recorder has
        // released the senders. A file feed has no recorder and does not look at stop_: it ends
        // after its last chunk or at a refused send.
        stop_.store(true);
        if (recorder_.joinable()) recorder_.join();
        if (feeder_.joinable()) feeder_.join();
    }

    // No lock guards these bytes, and the microphone's feeder appends to them while it runs, so
    // read them only after finish().
    const std::vector<std::uint8_t>& sent() const { return sent_; }

private:
    std::vector<std::uint8_t> sent_;
    // Atomic because finish() sets it on the caller's thread while the recorder polls it.
    std::atomic<bool> stop_{false};
    std::thread feeder_;
    std::thread recorder_;
};

// The main loop's part: prints every event until Finished; true when one was an Error.
bool print_events(EventReceiver& events) {
    bool error_event = false;
    for (;;) {
        AsrSessionEvent ev;
        const auto st = events.try_recv(ev);
        if (st == EventReceiver::Status::Empty) {
            // Waits by polling, so a printed event can lag by about 5 ms.
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (st == EventReceiver::Status::Closed) return error_event;
        // Flushed line by line, so that a program reading through a pipe sees each event as it
        // happens.
        std::cout << event_json(ev) << '\n' << std::flush;
        // An error does not end the loop: it is remembered, and printing goes on until Finished or
        // until the channel closes.
        error_event |= std::holds_alternative<AsrSessionEvent::Error>(ev.value);
        if (std::holds_alternative<AsrSessionEvent::Finished>(ev.value)) return error_event;
    }
}

int run(int argc, char** argv) {
    // Comes before the configuration is loaded, so --help works even when that file is broken.
    const Options opts = options_from(argc, argv);
    auto config = Config::load();
    if (!config) throw input_error(fmt::format("{:#}", config.error()));
    Backend backend = backend_for(opts, *config);

    const std::uint32_t rate = config->audio.sample_rate;
    // The rate everything is converted to: an absurd one would ask for absurd amounts of memory.
    if (rate < kMinWavRate || rate > kMaxWavRate) {
        throw input_error(fmt::format("[audio] sample_rate = {} is not a rate from {} to {} Hz", rate, kMinWavRate,
                                      kMaxWavRate));
    }
    // Multiplied before dividing to keep precision: 16000 Hz and 20 ms give 320 samples. The lower
    // bound of 1 covers products that round down to 0, with which split_chunks would not advance.
    const std::size_t chunk_samples = std::max<std::size_t>(1, std::size_t{rate} * opts.chunk_ms / 1000);
    std::vector<std::uint8_t> pcm;
    // Read and converted before the session exists, so a bad file ends the run without a
    // connection being opened.
    if (opts.file) pcm = file_pcm(*opts.file, rate);

    // Declared before the channels and the feed, so it is destroyed after them; the channels use
    // its executor.
    Runtime runtime;
    auto [audio_tx, audio_rx] = make_session_audio_channel(runtime.executor());
    auto [event_tx, event_rx] = make_event_channel(runtime.executor());
    AudioFeed feed;
    // The microphone starts before the session, like the controller does.
    if (opts.mic_seconds) feed.start_microphone(rate, *opts.mic_seconds, std::move(audio_tx));

    // Shared with the failure callback, which keeps its own reference and so does not depend on
    // this function's variables.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    {
        // The session gets a copy of event_tx, and the original is then moved into the recognition
        // task. The order matters: after the move this function has no sender left to copy.
        asio::awaitable<Status> session = backend_session(std::move(backend), std::move(audio_rx), event_tx);
        runtime.spawn("recognition",
                      recognition_task(std::move(session), std::move(event_tx), [failed] { failed->store(true); }));
    }
    if (opts.file) feed.start_file(std::move(pcm), chunk_samples, rate, opts.realtime, std::move(audio_tx));

    const bool error_event = print_events(event_rx);
    // Ends a recording that outlasts the session and joins the threads, so nothing is still adding
    // to the audio when sent() is read below.
    feed.finish();
    runtime.shutdown();

    if (opts.save_wav) {
        // Written with the rate the audio was converted to, not that of the input file. A failed
        // write is reported on standard error, while the exit status still describes the session
        // alone.
        if (auto st = write_file_atomic(*opts.save_wav, make_wav(feed.sent(), rate),
                                        fmt::format("cannot write {}", *opts.save_wav), 0644);
            !st) {
            std::cerr << "sotto-transcribe: " << fmt::format("{:#}", st.error()) << "\n";
        }
    }
    // Two signs of failure are combined: the recognition task's callback and an Error event among
    // those printed. Either one is enough for status 1.
    return (failed->load() || error_event) ? kExitSessionFailed : kExitFinished;
}

}  // namespace
}  // namespace sotto::tools

int main(int argc, char** argv) {
    // Set up before run(), which logs while it reads the input. Logs go to standard error so that
    // standard output holds nothing but the JSON lines.
    sotto::install_stderr_log();
    sotto::apply_log_levels();
    try {
        return sotto::tools::run(argc, argv);
    } catch (const sotto::tools::Exit& exit) {
        // The message was printed when the Exit was made, so only the status is left to pass on.
        return exit.status;
    }
}

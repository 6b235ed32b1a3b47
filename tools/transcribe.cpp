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
#include <nlohmann/json.hpp>

#include "asr_selfhost/protocol.hpp"
#include "asr_selfhost/session.hpp"
#include "audio/capture.hpp"
#include "audio/pipeline.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "session/channels.hpp"
#include "session/runtime.hpp"
#include "tools/transcribe_volcano.hpp"
#include "tools/wav.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace sotto::tools {
namespace {

constexpr int EXIT_FINISHED = 0;
constexpr int EXIT_SESSION_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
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
    "  --help               show this text\n"
    "\n"
    "Values not given come from the configuration file. Without --token or\n"
    "--token-file, the environment variable SOTTO_TOKEN, when set, is the token.\n"
    "Logs go to standard error (SPDLOG_LEVEL sets the level).\n";

LogTarget logt("sotto");

struct Options {
    std::optional<std::string> file;
    std::optional<double> mic_seconds;
    std::optional<std::string> save_wav;
    std::optional<std::string> backend;
    std::optional<std::string> url;
    std::optional<std::string> token;
    std::optional<std::string> token_file;
    std::optional<std::string> language;
    std::optional<std::string> ca_file;
    bool realtime = false;
    unsigned chunk_ms = 20;
    VolcanoArgs volcano;
};

struct UsageError {
    std::string message;
};

// Parses the command line; nullopt after printing the help text.
std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    const auto value = [&](int& i, std::string_view name) -> std::string {
        if (i + 1 >= argc) throw UsageError{fmt::format("{} needs a value", name)};
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << USAGE;
            return std::nullopt;
        } else if (a == "--mic") {
            const std::string v = value(i, a);
            char* end = nullptr;
            const double s = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(s > 0) || s > 3600) {
                throw UsageError{fmt::format("--mic: not a number of seconds between 0 and 3600: {}", v)};
            }
            o.mic_seconds = s;
        } else if (a == "--save-wav") {
            o.save_wav = value(i, a);
        } else if (a == "--backend") {
            o.backend = value(i, a);
            if (*o.backend != "selfhost" && *o.backend != "volcano") {
                throw UsageError{fmt::format("--backend: expected selfhost or volcano, got {}", *o.backend)};
            }
        } else if (a == "--url") {
            o.url = value(i, a);
        } else if (a == "--token") {
            o.token = value(i, a);
        } else if (a == "--token-file") {
            o.token_file = value(i, a);
        } else if (a == "--language") {
            o.language = value(i, a);
        } else if (a == "--ca-file") {
            o.ca_file = value(i, a);
        } else if (a == "--realtime") {
            o.realtime = true;
        } else if (a == "--chunk-ms") {
            const std::string v = value(i, a);
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 10000) {
                throw UsageError{fmt::format("--chunk-ms: expected a whole number from 1 to 10000, got {}", v)};
            }
            o.chunk_ms = static_cast<unsigned>(n);
        } else if (a == "--appid") {
            o.volcano.appid = value(i, a);
        } else if (a == "--resource-id") {
            o.volcano.resource_id = value(i, a);
        } else if (a == "--volcano-url") {
            o.volcano.url = value(i, a);
        } else if (a.size() > 1 && a.front() == '-') {
            throw UsageError{fmt::format("unknown option {}", a)};
        } else if (o.file) {
            throw UsageError{"only one input file can be given"};
        } else {
            o.file = std::string(a);
        }
    }
    if (o.file && o.mic_seconds) throw UsageError{"give either FILE.wav or --mic SECONDS, not both"};
    if (!o.file && !o.mic_seconds) throw UsageError{"no input: give FILE.wav or --mic SECONDS"};
    if (o.token && o.token_file) throw UsageError{"give either --token or --token-file, not both"};
    o.volcano.ca_file = o.ca_file;
    return o;
}

// The token from --token, --token-file or SOTTO_TOKEN, in that order; nullopt when
// none is given (the configuration's applies then).
Result<std::optional<std::string>> given_token(const Options& o) {
    if (o.token) return o.token;
    if (o.token_file) {
        auto content = read_file(*o.token_file, fmt::format("cannot read {}", *o.token_file));
        if (!content) return content.take_error();
        std::string_view line = *content;
        line = line.substr(0, line.find('\n'));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            return Error(fmt::format("{} holds no token on its first line", *o.token_file));
        return std::optional<std::string>(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    }
    if (const char* env = std::getenv("SOTTO_TOKEN")) return std::optional<std::string>(env);
    return std::optional<std::string>();
}

std::string event_json(const AsrSessionEvent& ev) {
    nlohmann::ordered_json j;
    if (const auto* t = std::get_if<AsrSessionEvent::Transcript>(&ev.value)) {
        j["type"] = "transcript";
        j["text"] = t->text;
        j["is_final"] = t->is_final;
    } else if (const auto* e = std::get_if<AsrSessionEvent::Error>(&ev.value)) {
        j["type"] = "error";
        j["message"] = e->message;
    } else {
        j["type"] = "finished";
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What the recognition task needs, resolved from the options and the configuration.
struct Backend {
    bool volcano = false;
    std::string url;
    std::string token;
    std::string language;
    asr_selfhost::SessionOptions selfhost_options;
    Config config;
    VolcanoArgs volcano_args;
};

// The recognition task of one dictation: the session, and on its failure the
// logged error, an Error event with the full message and Finished.
asio::awaitable<void> recognition_task(Backend backend, AudioReceiver audio, EventSender events,
                                       std::shared_ptr<std::atomic<bool>> failed) {
    // (No co_await inside a conditional expression: g++ 12 miscompiles that.)
    Status status;
    if (backend.volcano) {
        status = co_await run_volcano_backend(std::move(backend.config), std::move(backend.volcano_args),
                                              backend.language, std::move(audio), events);
    } else {
        status = co_await asr_selfhost::run_session(backend.url, backend.language, backend.token, std::move(audio),
                                                    events, std::move(backend.selfhost_options));
    }
    if (!status) {
        failed->store(true);
        logt->error("ASR session error: {:#}", status.error());
        // Named awaitables: g++ 12 mishandles temporaries built inside a co_await expression.
        asio::awaitable<bool> send_error = events.send(AsrSessionEvent::error(status.error().full()));
        (void)co_await std::move(send_error);
        asio::awaitable<bool> send_finished = events.send(AsrSessionEvent::finished());
        (void)co_await std::move(send_finished);
    }
}

// Splits PCM bytes into chunks of `chunk_bytes` (the last one may be shorter).
std::vector<AudioChunk> split_chunks(const std::vector<std::uint8_t>& pcm, std::size_t chunk_bytes) {
    std::vector<AudioChunk> chunks;
    for (std::size_t at = 0; at < pcm.size(); at += chunk_bytes) {
        const std::size_t n = std::min(chunk_bytes, pcm.size() - at);
        chunks.emplace_back(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                            pcm.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return chunks;
}

int usage_error(const std::string& message) {
    std::cerr << "sotto-transcribe: " << message << "\n\n" << USAGE;
    return EXIT_USAGE;
}

int input_error(const std::string& message) {
    std::cerr << "sotto-transcribe: " << message << "\n";
    return EXIT_USAGE;
}

int run(int argc, char** argv) {
    Options opts;
    try {
        auto parsed = parse_args(argc, argv);
        if (!parsed) return EXIT_FINISHED;
        opts = std::move(*parsed);
    } catch (const UsageError& e) {
        return usage_error(e.message);
    }

    auto token = given_token(opts);
    if (!token) return input_error(fmt::format("{:#}", token.error()));
    opts.token = std::move(*token);
    opts.volcano.token = opts.token;

    auto config = Config::load();
    if (!config) return input_error(fmt::format("{:#}", config.error()));

    Backend backend;
    backend.volcano = opts.backend.value_or(config->api.backend) == "volcano";
    backend.language = opts.language.value_or(config->api.language);
    if (backend.volcano) {
        if (!volcano_backend_available()) return input_error("the Volcano backend is not built yet");
        if (opts.url) return usage_error("--url is for the selfhost backend; use --volcano-url");
        backend.config = *config;
        backend.volcano_args = opts.volcano;
    } else {
        if (opts.volcano.appid || opts.volcano.resource_id || opts.volcano.url) {
            return usage_error("--appid, --resource-id and --volcano-url need --backend volcano");
        }
        auto endpoint = asr_selfhost::resolve_endpoint(opts.url.value_or(config->api.selfhost_url),
                                                       opts.token.value_or(config->api.selfhost_token));
        if (opts.token) endpoint.token = *opts.token;  // an explicit token always wins
        backend.url = endpoint.url;
        backend.token = endpoint.token;
        if (opts.ca_file) {
            auto pem = read_file(*opts.ca_file, fmt::format("cannot read {}", *opts.ca_file));
            if (!pem) return input_error(fmt::format("{:#}", pem.error()));
            backend.selfhost_options.extra_root_pem = std::move(*pem);
        }
    }

    const std::uint32_t rate = config->audio.sample_rate;
    const std::size_t chunk_samples = std::max<std::size_t>(1, std::size_t{rate} * opts.chunk_ms / 1000);
    const std::size_t chunk_bytes = chunk_samples * 2;

    // The audio of a file is converted up front, exactly as the capture pipeline does.
    std::vector<std::uint8_t> file_pcm;
    if (opts.file) {
        auto wav = read_wav_file(*opts.file);
        if (!wav) return input_error(fmt::format("{:#}", wav.error()));
        const auto mono = audio::process_samples_i16(wav->samples, wav->channels, wav->sample_rate, rate,
                                                     wav->sample_rate != rate, wav->channels > 1);
        file_pcm = audio::i16_to_le_bytes(mono);
        logt->info("Read {}: {} Hz, {} channel(s), {} samples; sending {} bytes at {} Hz mono", *opts.file,
                   wav->sample_rate, wav->channels, wav->samples.size(), file_pcm.size(), rate);
    }

    Runtime runtime;
    auto [audio_tx, audio_rx] = make_session_audio_channel(runtime.executor());
    auto [event_tx, event_rx] = make_event_channel(runtime.executor());

    // Microphone: the capture chain of a dictation (chunk channel, capture callback),
    // started before the session like the controller does.
    std::optional<std::pair<ChunkSender, ChunkReceiver>> chunk_channel;
    audio::CaptureHandle capture;
    if (opts.mic_seconds) {
        chunk_channel.emplace(make_chunk_channel());
        auto started = audio::start_capture(rate, chunk_channel->first);
        if (!started) return input_error(fmt::format("cannot start the microphone: {:#}", started.error()));
        capture = std::move(*started);
    }

    auto failed = std::make_shared<std::atomic<bool>>(false);
    {
        auto rx = std::make_shared<AudioReceiver>(std::move(audio_rx));
        auto tx = std::make_shared<EventSender>(std::move(event_tx));
        auto b = std::make_shared<Backend>(std::move(backend));
        runtime.spawn("recognition", [rx, tx, b, failed]() {
            return recognition_task(std::move(*b), std::move(*rx), std::move(*tx), failed);
        });
    }

    // What was sent, for --save-wav.
    std::vector<std::uint8_t> sent;
    std::atomic<bool> stop_recording{false};
    std::thread feeder;
    std::thread recorder;
    if (opts.file) {
        feeder = std::thread([&, tx = std::move(audio_tx)]() mutable {
            const auto chunks = split_chunks(file_pcm, chunk_bytes);
            const auto start = std::chrono::steady_clock::now();
            const auto chunk_duration = std::chrono::duration<double>(static_cast<double>(chunk_samples) / rate);
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                if (opts.realtime) {
                    std::this_thread::sleep_until(
                        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(chunk_duration * i));
                }
                if (!tx.send_blocking(chunks[i])) break;
            }
        });
        sent = file_pcm;
    } else {
        // Forwards like the audio forwarder, keeping a copy of what went out.
        feeder = std::thread([&, tx = std::move(audio_tx), rx = std::move(chunk_channel->second)]() mutable {
            while (auto chunk = rx.recv()) {
                sent.insert(sent.end(), chunk->begin(), chunk->end());
                if (!tx.send_blocking(std::move(*chunk))) break;
            }
        });
        // Records for the given time, then stops like the end of a dictation.
        recorder = std::thread([&, own_sender = std::move(chunk_channel->first)]() mutable {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(*opts.mic_seconds));
            while (std::chrono::steady_clock::now() < until && !stop_recording.load()) {
                if (capture.stream_error && capture.stream_error->load()) {
                    logt->error("Audio stream error, stopping the recording");
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            capture = {};
            own_sender = ChunkSender{};
        });
        chunk_channel.reset();
    }

    // The main loop's part: drain events until Finished.
    bool error_event = false;
    for (;;) {
        AsrSessionEvent ev;
        const auto st = event_rx.try_recv(ev);
        if (st == EventReceiver::Status::Empty) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (st == EventReceiver::Status::Closed) break;
        std::cout << event_json(ev) << '\n' << std::flush;
        error_event |= std::holds_alternative<AsrSessionEvent::Error>(ev.value);
        if (std::holds_alternative<AsrSessionEvent::Finished>(ev.value)) break;
    }

    stop_recording.store(true);  // the session is over: no need to record on
    if (recorder.joinable()) recorder.join();
    feeder.join();
    runtime.shutdown();

    if (opts.save_wav) {
        if (auto st = write_file_atomic(*opts.save_wav, make_wav(sent, rate),
                                        fmt::format("cannot write {}", *opts.save_wav), 0644);
            !st) {
            std::cerr << "sotto-transcribe: " << fmt::format("{:#}", st.error()) << "\n";
        }
    }
    return (failed->load() || error_event) ? EXIT_SESSION_FAILED : EXIT_FINISHED;
}

}  // namespace
}  // namespace sotto::tools

int main(int argc, char** argv) {
    sotto::install_stderr_log();
    sotto::apply_log_levels();
    return sotto::tools::run(argc, argv);
}

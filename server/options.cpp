/*
 * Turns the server's argument list into a CommandLine, reads the access token from its file and
 * builds the help text. The parser walks the arguments once and writes into a ServerOptions that
 * starts with its defaults, so an option left out keeps its default and one given twice takes the
 * last value. The first bad argument ends the walk with an Error, while checks between options
 * wait until the walk is over. Parsing opens no file: the token's path is only recorded, and
 * read_token_file() has to be called separately to get the token itself.
 */
#include "server/options.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "common/first_line.hpp"
#include "common/fs.hpp"

namespace sotto::server {

namespace {

// Both bounds are inclusive. T must be an unsigned type of at most 64 bits, because the number is
// read and compared as a std::uint64_t. The error message names the flag, the range and the text
// as it was given.
template <typename T>
Result<T> parse_number(const std::string& flag, const std::string& text, T min, T max) {
    // Wider than T so that the range is checked before the narrowing: 65536 for a port is refused,
    // whereas casting it to 16 bits first would turn it into 0.
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars skips no blanks and takes no sign for an unsigned type, so " 5", "+5" and "-5"
    // end in an error code, as does a number beyond 64 bits. It stops at the first other character
    // without an error, so "30s" is caught only by ptr != end.
    if (text.empty() || ec != std::errc() || ptr != end || value < min || value > max) {
        return Error(fmt::format("{}: expected a whole number from {} to {}, got \"{}\"", flag, min, max, text));
    }
    return static_cast<T>(value);
}

}  // namespace

const char* engine_name(EngineKind engine) {
    switch (engine) {
        case EngineKind::Whisper: return "whisper";
        case EngineKind::PocketSphinx: return "pocketsphinx";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, so a
    // compiler that warns about unhandled enumerators can point here when an engine is added.
    return "?";
}

// Each argument is tried as a help flag, then as a switch, then as an option whose value is the
// next argument. Names must match in full, so "--port=80" is an unknown option.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
    CommandLine out;
    auto& o = out.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "-h" || flag == "--help") {
            // Parsing goes on after a help flag, so a bad argument elsewhere on the line still
            // makes the call fail.
            out.help = true;
            continue;
        }
        // Each switch is paired with the field it sets, so a new one needs a row here and no
        // branch below. A switch can only turn its field on, and repeating it changes nothing.
        const std::pair<const char*, bool*> switches[] = {{"--english-fallback", &o.english_fallback},
                                                           {"--status-lines", &o.status_lines},
                                                           {"--download-only", &o.download_only}};
        bool is_switch = false;
        for (const auto& [name, field] : switches) {
            if (flag == name) *field = is_switch = true;
        }
        if (is_switch) continue;
        // Keep this list and the chain of branches below in step: a name listed without a branch
        // would have its value swallowed without effect, and a branch whose name is not listed
        // would never be reached.
        static const char* const with_value[] = {"--host",
                                                 "--port",
                                                 "--token-file",
                                                 "--cert",
                                                 "--key",
                                                 "--model-dir",
                                                 "--engine",
                                                 "--model",
                                                 "--threads",
                                                 "--precision",
                                                 "--max-sessions",
                                                 "--max-seconds",
                                                 "--idle-seconds",
                                                 "--start-seconds",
                                                 "--max-pending",
                                                 "--max-per-address",
                                                 "--max-session-seconds",
                                                 "--retry-interval"};
        bool known = false;
        for (const char* f : with_value) known = known || flag == f;
        if (!known) return Error(fmt::format("unknown option \"{}\"", flag));
        if (i + 1 >= args.size()) return Error(fmt::format("{} needs a value", flag));
        // Advancing i keeps the loop from reading the value as an option. The value is taken as it
        // stands, even when it looks like one: "--host --port" makes "--port" the host.
        const std::string& value = args[++i];
        if (flag == "--host") {
            if (value.empty()) return Error("--host needs a value");
            o.host = value;
        } else if (flag == "--port") {
            auto v = parse_number<std::uint16_t>(flag, value, 0, 65535);
            if (!v) return v.take_error();
            o.port = *v;
        } else if (flag == "--token-file") {
            // The optional holds a value from here on, even for an empty path, which tells "given"
            // from "not given". options.token stays unset.
            out.token_file = value;
        } else if (flag == "--cert") {
            o.cert_file = value;
        } else if (flag == "--key") {
            o.key_file = value;
        } else if (flag == "--model-dir" || flag == "--model") {
            // An empty model in ServerOptions stands for the engine's default, so an empty value
            // must not get through as if it named one.
            if (value.empty()) return Error(fmt::format("{} needs a value", flag));
            o.model = value;
            // Both options write the same two fields, so the later one wins as a whole:
            // "--model-dir a --model b" leaves model "b" and model_is_folder false.
            o.model_is_folder = flag == "--model-dir";
        } else if (flag == "--engine") {
            if (value == "whisper") {
                o.engine = EngineKind::Whisper;
            } else if (value == "pocketsphinx") {
                o.engine = EngineKind::PocketSphinx;
            } else {
                return Error(fmt::format("--engine: expected whisper or pocketsphinx, got \"{}\"", value));
            }
        } else if (flag == "--threads") {
            // The 0 that stands for the available cores can only be had by leaving the option out.
            // The upper bound keeps the cast to int from overflowing.
            auto v = parse_number<std::uint32_t>(flag, value, 1, 1024);
            if (!v) return v.take_error();
            o.threads = static_cast<int>(*v);
        } else if (flag == "--precision") {
            if (value == "auto") {
                // Resetting lets a later "auto" undo an earlier "--precision int8".
                o.precision.reset();
            } else if (value == "f32") {
                o.precision = whisper::Precision::F32;
            } else if (value == "bf16") {
                o.precision = whisper::Precision::BF16;
            } else if (value == "int8") {
                o.precision = whisper::Precision::Int8;
            } else {
                return Error(fmt::format("--precision: expected auto, f32, bf16 or int8, got \"{}\"", value));
            }
        } else if (flag == "--max-sessions") {
            auto v = parse_number<std::size_t>(flag, value, 1, 64);
            if (!v) return v.take_error();
            o.max_sessions = *v;
        } else if (flag == "--max-seconds") {
            auto v = parse_number<std::uint32_t>(flag, value, 1, 24 * 3600);
            if (!v) return v.take_error();
            o.max_seconds = *v;
        } else if (flag == "--idle-seconds") {
            auto v = parse_number<std::uint32_t>(flag, value, 1, 3600);
            if (!v) return v.take_error();
            // The field counts milliseconds; the conversion from seconds is implicit and exact, 30
            // becoming 30000.
            o.idle_timeout = std::chrono::seconds(*v);
        } else if (flag == "--start-seconds") {
            auto v = parse_number<std::uint32_t>(flag, value, 1, 600);
            if (!v) return v.take_error();
            o.start_timeout = std::chrono::seconds(*v);
        } else if (flag == "--max-pending") {
            // At least 1, because make_room() in the server refuses every connection when this
            // limit is 0.
            auto v = parse_number<std::size_t>(flag, value, 1, 10000);
            if (!v) return v.take_error();
            o.max_pending = *v;
        } else if (flag == "--max-per-address") {
            // Here 0 is a valid value: it switches the limit off.
            auto v = parse_number<std::size_t>(flag, value, 0, 10000);
            if (!v) return v.take_error();
            o.max_per_address = *v;
        } else if (flag == "--max-session-seconds") {
            // 0 is refused because in the field it means "not set": session_limit() then uses
            // max_seconds + 60, so "--max-seconds 600" alone gives 660 seconds.
            auto v = parse_number<std::uint32_t>(flag, value, 1, 48 * 3600);
            if (!v) return v.take_error();
            o.max_session_seconds = *v;
        } else if (flag == "--retry-interval") {
            // From one second to a week (604800 seconds); 0 would leave no pause between tries.
            auto v = parse_number<std::uint32_t>(flag, value, 1, 7 * 24 * 3600);
            if (!v) return v.take_error();
            o.retry_interval = std::chrono::seconds(*v);
        }
    }
    // Checked after the loop because --engine may come before or after --english-fallback.
    if (o.english_fallback && o.engine != EngineKind::Whisper) {
        return Error("--english-fallback is for the whisper engine: pocketsphinx is English already");
    }
    if (o.cert_file.empty() != o.key_file.empty()) return Error("--cert and --key must be given together");
    return out;
}

// An unreadable file and a missing token are reported differently, and the message for a missing
// token names the path, never the content.
Result<std::string> read_token_file(const std::filesystem::path& path) {
    auto content = read_file(path, fmt::format("Failed to read token file {}", path.string()));
    if (!content) return content.take_error();
    auto token = first_line_trimmed(*content);
    if (!token) return Error(fmt::format("Token file {} holds no token on its first line", path.string()));
    // *token is an lvalue, so the move is spelled out to hand the string over instead of copying
    // it.
    return std::move(*token);
}

// Only the default model is filled in from its constant. The other defaults are typed into the
// text and have to be changed together with those in ServerOptions.
std::string usage_text() {
    // The text is a format string: its one pair of braces receives kDefaultWhisperModel, and a
    // literal brace added to it would have to be doubled.
    return fmt::format(
        "Usage: sotto-server [options]\n"
        "Speech recognition server for Sotto's self-hosted backend (WebSocket, JSON control\n"
        "messages, 16-bit mono PCM audio at 16 kHz), with an embedded recogniser: Whisper\n"
        "(neural, many languages) or PocketSphinx (English only, light).\n"
        "\n"
        "  --host ADDR          address to listen on (default 127.0.0.1)\n"
        "  --port N             port to listen on; 0 picks a free one (default 8848)\n"
        "  --token-file FILE    require the access token on the first line of FILE\n"
        "  --cert PEM --key PEM serve wss:// with this certificate chain and private key\n"
        "  --engine NAME        whisper or pocketsphinx (default whisper)\n"
        "  --model ID|DIR       whisper: a Hugging Face repository such as openai/whisper-small,\n"
        "                       downloaded into the Hugging Face cache (HF_HUB_CACHE, HF_HOME;\n"
        "                       HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE=1 are honoured), or a\n"
        "                       checkpoint folder (default {});\n"
        "                       pocketsphinx: a model folder as for --model-dir\n"
        "  --model-dir DIR      the model folder; for pocketsphinx one holding en-us/,\n"
        "                       en-us.lm.bin and cmudict-en-us.dict (default: the\n"
        "                       distribution's English model)\n"
        "  --threads N          whisper: compute threads shared by all sessions (default: the\n"
        "                       cores this process may use)\n"
        "  --precision P        whisper: auto, f32, bf16 or int8 (default auto: the fastest this\n"
        "                       CPU runs natively)\n"
        "  --max-sessions N     recognisers kept loaded = sessions served at once (default 2)\n"
        "  --max-seconds S      most audio accepted in one session, in seconds (default 300)\n"
        "  --idle-seconds S     drop a client that sends nothing for S seconds (default 30)\n"
        "  --start-seconds S    a client must send its start message within S seconds of\n"
        "                       connecting, however it trickles its bytes (default 5)\n"
        "  --max-session-seconds S\n"
        "                       longest a connection may last, in seconds (default: the\n"
        "                       --max-seconds value plus 60)\n"
        "  --max-pending N      connections accepted at once that have not sent their start\n"
        "                       message yet; more are closed at once (default 16)\n"
        "  --max-per-address N  open connections from one client address; more are closed at\n"
        "                       once; 0 means no limit (default 8; behind a load balancer all\n"
        "                       connections come from its address)\n"
        "  --english-fallback   whisper: also load PocketSphinx's English model, which serves\n"
        "                       sessions in English (\"en\", \"en-*\") while the Whisper model\n"
        "                       downloads, loads or cannot be had; a model that cannot be had\n"
        "                       is tried again instead of ending the server\n"
        "  --retry-interval S   with --english-fallback: seconds between tries of a model that\n"
        "                       could not be had (default 600)\n"
        "  --status-lines       print the model's state on standard output, one line per\n"
        "                       change: \"sotto-server status \" and a JSON object with\n"
        "                       \"state\" (downloading, loading, ready, failed), \"model\", and\n"
        "                       \"progress\" (0 to 1), or \"error\" and \"retry_seconds\"\n"
        "  --download-only      make the model present (download it into the cache), then exit:\n"
        "                       status 0 when it is there, 1 when it cannot be had\n"
        "  -h, --help           show this text\n"
        "\n"
        "It listens at once; while the model downloads or loads, GET /healthz reports the\n"
        "progress and sessions are refused (English ones are served with --english-fallback).\n"
        "When ready to recognise it prints one line \"sotto-server listening on ws://HOST:PORT/\"\n"
        "on standard output. A model that cannot be downloaded or loaded ends it with status 1\n"
        "(without --english-fallback). SIGINT or SIGTERM stop it. Logs go to standard error\n"
        "(SPDLOG_LEVEL=debug shows the recognised text).\n",
        kDefaultWhisperModel);
}

}  // namespace sotto::server

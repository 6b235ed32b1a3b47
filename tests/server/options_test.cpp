/*
 * Checks how command lines become server options, mostly with tables whose rows pair an argument
 * list with the values or the error expected from parse_command_line. Successful parses are
 * compared field by field and failures by how their message begins; locate_model then turns parsed
 * options into a hub repository id or a folder. The last tests read an access token from a file
 * and compare tokens. One test changes the process's current directory and must restore it,
 * because the other tests share it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "server/model_loader.hpp"
#include "server/options.hpp"
#include "server/pocketsphinx_recognizer.hpp"
#include "server/token.hpp"
#include "support/test_support.hpp"

namespace sotto::server {
namespace {

// The limits a command line sets, compared as one value.
struct Limits {
    // Limits values are built by position, here and in the expected values, so the order of these
    // fields is fixed. Several have the same type, and two swapped ones would still compile.
    std::size_t max_sessions;
    std::uint32_t max_seconds;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds start_timeout;
    std::size_t max_pending;
    std::size_t max_per_address;
    std::chrono::seconds session_limit;
    // The defaulted comparison covers each field, so a new one is compared without a change here,
    // but limits_of must fill it too.
    bool operator==(const Limits&) const = default;
};

// The last value comes from a call, not a stored option, so a derived session limit is compared
// like the given ones. The expected numbers fit the audio limit plus a minute: 300 gives 360, and
// 60 gives 120.
Limits limits_of(const ServerOptions& o) {
    return {o.max_sessions, o.max_seconds,     o.idle_timeout,   o.start_timeout,
            o.max_pending,  o.max_per_address, o.session_limit()};
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Limits.
// Without it a failed comparison would print raw bytes. Idle and start times print in
// milliseconds, so 30 seconds reads as 30000.
void PrintTo(const Limits& l, std::ostream* os) {
    *os << "{sessions " << l.max_sessions << ", seconds " << l.max_seconds << ", idle " << l.idle_timeout.count()
        << " ms, start " << l.start_timeout.count() << " ms, pending " << l.max_pending << ", per address "
        << l.max_per_address << ", session limit " << l.session_limit.count() << " s}";
}

TEST(ServerOptions, DefaultsAndEveryOption) {
    using std::chrono::seconds;
    // The list holds the options alone, without a program name in front.
    auto d = parse_command_line({});
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->options.host, "127.0.0.1");
    EXPECT_EQ(d->options.port, 8848);
    // The seconds convert to the milliseconds of Limits without loss. The extra parentheses keep
    // the preprocessor from splitting the braces at their commas into several macro arguments.
    EXPECT_EQ(limits_of(d->options), (Limits{2, 300, seconds(30), seconds(5), 16, 8, seconds(360)}));
    EXPECT_FALSE(d->options.tls());
    EXPECT_FALSE(d->options.token.has_value());
    EXPECT_FALSE(d->token_file.has_value());
    EXPECT_EQ(d->options.engine, EngineKind::Whisper);
    EXPECT_EQ(d->options.model, "");
    // Zero means that no thread count was given. It cannot be asked for, since --threads accepts 1
    // to 1024.
    EXPECT_EQ(d->options.threads, 0);
    EXPECT_FALSE(d->options.precision.has_value());

    // Zero is a valid value for the port and for the connections per address, unlike for
    // --max-pending, which starts at 1. None of the files named here is created, so parsing must
    // not depend on them.
    auto all = parse_command_line({"--host",          "0.0.0.0", "--port",        "0",     "--token-file",      "/t",
                                   "--cert",          "c.pem",   "--key",         "k.pem", "--model-dir",       "/m",
                                   "--max-sessions",  "3",       "--max-seconds", "60",    "--idle-seconds",    "5",
                                   "--start-seconds", "2",       "--max-pending", "4",     "--max-per-address", "0"});
    ASSERT_TRUE(all.ok()) << all.error().full();
    EXPECT_EQ(all->options.host, "0.0.0.0");
    EXPECT_EQ(all->options.port, 0);
    EXPECT_EQ(*all->token_file, "/t");
    EXPECT_TRUE(all->options.tls());
    EXPECT_EQ(all->options.key_file, "k.pem");
    EXPECT_EQ(all->options.model, "/m");
    EXPECT_TRUE(all->options.model_is_folder);
    // The wall-clock bound follows the audio limit unless given.
    EXPECT_EQ(limits_of(all->options), (Limits{3, 60, seconds(5), seconds(2), 4, 0, seconds(120)}));
    // A given session limit replaces the derived one: 90 seconds, where the default audio limit
    // would lead to 360.
    EXPECT_EQ(parse_command_line({"--max-session-seconds", "90"})->options.session_limit(), seconds(90));

    EXPECT_TRUE(parse_command_line({"--help"})->help);
}

// What the desktop program passes to the server it starts for a first-time user.
TEST(ServerOptions, FallbackRetryStatusLinesAndDownloadOnly) {
    using std::chrono::seconds;
    // Each row lists all four expected values, defaults included, so an option that disturbs
    // another one is noticed. 604800 is the largest interval accepted; the table of bad command
    // lines has 604801.
    const struct {
        std::vector<std::string> args;
        bool english_fallback;
        seconds retry_interval;
        bool status_lines;
        bool download_only;
    } cases[] = {
        {{}, false, seconds(600), false, false},
        {{"--english-fallback"}, true, seconds(600), false, false},
        {{"--english-fallback", "--retry-interval", "1", "--status-lines"}, true, seconds(1), true, false},
        {{"--status-lines", "--english-fallback", "--engine", "whisper"}, true, seconds(600), true, false},
        {{"--retry-interval", "604800"}, false, seconds(604800), false, false},
        {{"--model", "openai/whisper-small", "--download-only"}, false, seconds(600), false, true},
        // A pre-fetch of PocketSphinx's folder is only a look at it.
        {{"--engine", "pocketsphinx", "--download-only", "--status-lines"}, false, seconds(600), true, true},
    };
    for (const auto& c : cases) {
        // Adds the row's arguments to any failure message in this pass of the loop.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = parse_command_line(c.args);
        // A failed parse has no options to read, so the test ends here and the later rows do not
        // run.
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r->options.english_fallback, c.english_fallback);
        EXPECT_EQ(r->options.retry_interval, c.retry_interval);
        EXPECT_EQ(r->options.status_lines, c.status_lines);
        EXPECT_EQ(r->options.download_only, c.download_only);
    }
}

TEST(ServerOptions, EngineModelThreadsAndPrecision) {
    using whisper::Precision;
    const struct {
        std::vector<std::string> args;
        EngineKind engine;
        std::string model;
        // Tells which option named the model, not what is on disk: /models/tiny given with --model
        // is false, /ps given with --model-dir is true. Looking for the folder is left to
        // locate_model.
        bool model_is_folder;
        int threads;
        // Empty both without the option and for "auto", so "bf16" followed by "auto" ends up empty
        // again: the later value replaces the earlier one.
        std::optional<Precision> precision;
    } cases[] = {
        {{"--engine", "pocketsphinx"}, EngineKind::PocketSphinx, "", false, 0, std::nullopt},
        {{"--engine", "whisper", "--model", "openai/whisper-tiny"},
         EngineKind::Whisper,
         "openai/whisper-tiny",
         false,
         0,
         std::nullopt},
        {{"--model", "/models/tiny", "--threads", "3", "--precision", "int8"},
         EngineKind::Whisper,
         "/models/tiny",
         false,
         3,
         Precision::Int8},
        {{"--precision", "bf16", "--precision", "auto"}, EngineKind::Whisper, "", false, 0, std::nullopt},
        {{"--precision", "f32"}, EngineKind::Whisper, "", false, 0, Precision::F32},
        {{"--precision", "bf16"}, EngineKind::Whisper, "", false, 0, Precision::BF16},
        // The later of the two model options counts.
        {{"--model-dir", "/ps", "--model", "org/name"}, EngineKind::Whisper, "org/name", false, 0, std::nullopt},
        {{"--model", "org/name", "--model-dir", "/ps", "--engine", "pocketsphinx"},
         EngineKind::PocketSphinx,
         "/ps",
         true,
         0,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = parse_command_line(c.args);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r->options.engine, c.engine);
        EXPECT_EQ(r->options.model, c.model);
        EXPECT_EQ(r->options.model_is_folder, c.model_is_folder);
        EXPECT_EQ(r->options.threads, c.threads);
        EXPECT_EQ(r->options.precision, c.precision);
    }
}

// Which model a command line loads: a folder that exists is loaded as it is, even
// when its name reads like a repository id; otherwise a repository id goes to the
// hub; PocketSphinx loads folders only.
TEST(ServerOptions, ModelIsAFolderOrAHubRepository) {
    // Declared before in_folder and so destroyed after it: the current directory is restored
    // before this folder's object goes away.
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "org" / "local-model");
    struct InFolder {
        // Initialised before the constructor's body changes the directory, so it holds the old
        // one. The destructor goes back to it even when an ASSERT leaves the test early.
        std::filesystem::path was = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
        ~InFolder() { std::filesystem::current_path(was); }
    } in_folder(dir.path());
    // In each row one of the two results is empty. "org/local-model" is a folder because it was
    // created above, while "openai/whisper-tiny" has no folder here and goes to the hub.
    // "/no/such/folder" does not exist either, but it does not have the form of a repository id,
    // so it stays a folder.
    const struct {
        std::vector<std::string> args;
        std::string repo_id;
        std::string folder;
    } cases[] = {
        {{}, kDefaultWhisperModel, ""},
        {{"--model", "openai/whisper-tiny"}, "openai/whisper-tiny", ""},
        {{"--model", "org/local-model"}, "", "org/local-model"},
        {{"--model", "./org/local-model"}, "", "./org/local-model"},
        {{"--model", "/no/such/folder"}, "", "/no/such/folder"},
        {{"--model-dir", "openai/whisper-tiny"}, "", "openai/whisper-tiny"},
        {{"--engine", "pocketsphinx", "--model", "openai/whisper-tiny"}, "", "openai/whisper-tiny"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = parse_command_line(c.args);
        ASSERT_TRUE(r.ok()) << r.error().full();
        // Relative names are looked up from the current directory, so this must run while
        // in_folder is alive.
        const auto source = locate_model(r->options);
        EXPECT_EQ(source.repo_id, c.repo_id);
        EXPECT_EQ(source.dir, c.folder);
    }
    // PocketSphinx's default is the distribution's model.
    auto ps = parse_command_line({"--engine", "pocketsphinx"});
    EXPECT_EQ(locate_model(ps->options).dir, default_model_dir());
}

TEST(ServerOptions, BadCommandLinesSayWhatIsWrong) {
    // The --english-fallback conflict is listed in both orders, so it has to be found whichever of
    // the two options comes first.
    const struct {
        std::vector<std::string> args;
        // Only the beginning of the message. A row ending in "expected" leaves the range and the
        // quoted value unchecked.
        std::string error;
    } cases[] = {
        {{"--port"}, "--port needs a value"},
        {{"--port", "65536"}, "--port: expected a whole number from 0 to 65535, got \"65536\""},
        {{"--port", "-1"}, "--port: expected"},
        {{"--port", "80x"}, "--port: expected"},
        {{"--max-sessions", "0"}, "--max-sessions: expected a whole number from 1 to 64"},
        {{"--max-seconds", ""}, "--max-seconds: expected"},
        {{"--cert", "c.pem"}, "--cert and --key must be given together"},
        {{"--key", "k.pem"}, "--cert and --key must be given together"},
        {{"--verbose"}, "unknown option \"--verbose\""},
        {{"--host", ""}, "--host needs a value"},
        {{"--start-seconds", "0"}, "--start-seconds: expected a whole number from 1 to 600"},
        {{"--max-pending", "0"}, "--max-pending: expected a whole number from 1 to 10000"},
        {{"--max-per-address", "x"}, "--max-per-address: expected"},
        {{"--max-session-seconds", "0"}, "--max-session-seconds: expected"},
        {{"--engine", "vosk"}, "--engine: expected whisper or pocketsphinx, got \"vosk\""},
        {{"--engine", "Whisper"}, "--engine: expected whisper or pocketsphinx"},
        {{"--engine"}, "--engine needs a value"},
        {{"--model", ""}, "--model needs a value"},
        {{"--threads", "0"}, "--threads: expected a whole number from 1 to 1024"},
        {{"--threads", "-2"}, "--threads: expected"},
        {{"--precision", "fp16"}, "--precision: expected auto, f32, bf16 or int8, got \"fp16\""},
        {{"--english-fallback", "--engine", "pocketsphinx"}, "--english-fallback is for the whisper engine"},
        {{"--engine", "pocketsphinx", "--english-fallback"}, "--english-fallback is for the whisper engine"},
        {{"--retry-interval", "0"}, "--retry-interval: expected a whole number from 1 to 604800, got \"0\""},
        {{"--retry-interval", "10m"}, "--retry-interval: expected"},
        {{"--retry-interval", "604801"}, "--retry-interval: expected"},
        {{"--retry-interval"}, "--retry-interval needs a value"},
        {{"--english-fallback=yes"}, "unknown option \"--english-fallback=yes\""},
    };
    for (const auto& c : cases) {
        auto r = parse_command_line(c.args);
        ASSERT_FALSE(r.ok()) << c.args.front();
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    }
}

TEST(ServerOptions, TokenFileFirstLineTrimmed) {
    test::TempDir dir;
    const auto path = dir.path() / "token";
    // Only the first line counts. Blanks and a carriage return around it are dropped, a blank
    // inside "a b" is kept, and an empty first line is an error even when a token follows on the
    // second.
    const struct {
        std::string content;
        std::optional<std::string> token;
    } cases[] = {
        {"s3cret\n", "s3cret"},  {"  s3cret \r\nsecond line\n", "s3cret"},
        {"a b", "a b"},          {"", std::nullopt},
        {" \t\n", std::nullopt}, {"\ns3cret\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the content is on file
        // before it is read. Truncating removes the previous row's text.
        std::ofstream(path, std::ios::trunc) << c.content;
        auto t = read_token_file(path);
        if (c.token) {
            ASSERT_TRUE(t.ok()) << t.error().full();
            EXPECT_EQ(*t, *c.token);
        } else {
            EXPECT_FALSE(t.ok()) << c.content;
        }
    }
    auto missing = read_token_file(dir.path() / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().full().find("No such file"), std::string::npos) << missing.error().full();
}

// The near misses differ in the last character, or are one character shorter or longer, so neither
// a common prefix nor an equal length is enough to match.
TEST(ServerToken, MatchesOnlyTheExactToken) {
    EXPECT_TRUE(token_matches("abcdefgh12345678", "abcdefgh12345678"));
    EXPECT_FALSE(token_matches("abcdefgh12345678", "abcdefgh12345679"));
    EXPECT_FALSE(token_matches("abcdefgh12345678", "abcdefgh1234567"));
    EXPECT_FALSE(token_matches("abcdefgh12345678", "abcdefgh123456789"));
    EXPECT_FALSE(token_matches("abcdefgh12345678", ""));
    // The explicit length keeps the zero byte in the view. Built from the literal alone, it would
    // end after "abc" and be equal.
    EXPECT_FALSE(token_matches("abc", std::string_view("abc\0", 4)));
}

}  // namespace
}  // namespace sotto::server

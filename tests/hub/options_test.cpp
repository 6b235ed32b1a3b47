// Hub options read from the environment as the Python tools read them, and the
// repository id check that keeps a user's text from becoming a path.

#include <gtest/gtest.h>

#include <memory>

#include "hub/hub.hpp"
#include "support/test_support.hpp"

namespace sotto::hub {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// Every variable the options read, so that the machine's own settings (this one
// sets HF_HUB_ETAG_TIMEOUT and HF_HUB_DOWNLOAD_TIMEOUT) do not leak into a case.
const char* const kVariables[] = {"HF_ENDPOINT",
                                  "HF_TOKEN",
                                  "HF_HOME",
                                  "HF_HUB_CACHE",
                                  "XDG_CACHE_HOME",
                                  "HF_HUB_OFFLINE",
                                  "HF_HUB_DOWNLOAD_TIMEOUT",
                                  "HF_HUB_ETAG_TIMEOUT",
                                  "HOME"};

// One row of the table below: the variables and token files to set up, then what the options must
// hold. Members that a row leaves out keep the defaults here, so a row names just what differs.
// "offline 0", for instance, gives a variable and a cache folder and so also expects no token,
// offline false and 10 seconds for both timeouts.
struct EnvCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env{};  // "{tmp}" stands for the case's folder
    // The file goes to {tmp}/hf/token whatever the variables say, so a row that sets this also has
    // to point HF_HOME at {tmp}/hf.
    bool token_file_in_hf_home = false;
    bool token_file_in_home = false;
    std::string endpoint = "https://huggingface.co";
    // Empty means no token at all; an empty string in the options would not compare equal to it.
    std::optional<std::string> token{};
    bool offline = false;
    std::chrono::seconds download_timeout{10};
    // Held in whole seconds: the row that sets 2.5 expects 3.
    std::chrono::seconds etag_timeout{10};
    std::string cache{};  // relative to {tmp}
};

// Fills in the case's folder: with tmp "/t/1", "{tmp}/hf" becomes "/t/1/hf", and a text without
// the mark, such as "300", comes back unchanged. The search restarts at the front after a
// replacement, so tmp must not contain the mark itself or the loop would not end.
std::string expand(std::string text, const std::string& tmp) {
    for (auto pos = text.find("{tmp}"); pos != std::string::npos; pos = text.find("{tmp}")) text.replace(pos, 5, tmp);
    return text;
}

TEST(HubOptions, FromEnvironment) {
    // The ceiling for both timeouts, 86400 seconds. 1e300 does not fit an integer count of
    // seconds, so the limit has to be applied before the conversion.
    constexpr auto kDay = std::chrono::seconds(24 * 60 * 60);
    // Designated initializers must follow the order in which EnvCase declares its members; a new
    // member needs its place in both.
    const EnvCase cases[] = {
        {.name = "defaults under HOME", .env = {}, .cache = "home/.cache/huggingface/hub"},
        {.name = "XDG cache", .env = {{"XDG_CACHE_HOME", "{tmp}/xdg"}}, .cache = "xdg/huggingface/hub"},
        {.name = "HF_HOME beats XDG",
         .env = {{"XDG_CACHE_HOME", "{tmp}/xdg"}, {"HF_HOME", "{tmp}/hf"}},
         .cache = "hf/hub"},
        {.name = "HF_HUB_CACHE beats HF_HOME",
         .env = {{"HF_HOME", "{tmp}/hf"}, {"HF_HUB_CACHE", "{tmp}/c"}},
         .cache = "c"},
        {.name = "endpoint without trailing slash",
         .env = {{"HF_ENDPOINT", "http://mirror.example:8080/"}},
         .endpoint = "http://mirror.example:8080",
         .cache = "home/.cache/huggingface/hub"},
        {.name = "HF_TOKEN beats the token file",
         .env = {{"HF_TOKEN", "hf_env"}, {"HF_HOME", "{tmp}/hf"}},
         .token_file_in_hf_home = true,
         .token = "hf_env",
         .cache = "hf/hub"},
        {.name = "token file in HF_HOME",
         .env = {{"HF_HOME", "{tmp}/hf"}},
         .token_file_in_hf_home = true,
         .token = "hf_file",
         .cache = "hf/hub"},
        {.name = "token file under HOME",
         .env = {},
         .token_file_in_home = true,
         .token = "hf_file",
         .cache = "home/.cache/huggingface/hub"},
        {.name = "HF_HOME set: the file under HOME is not read",
         .env = {{"HF_HOME", "{tmp}/hf"}},
         .token_file_in_home = true,
         .cache = "hf/hub"},
        {.name = "offline 1",
         .env = {{"HF_HUB_OFFLINE", "1"}},
         .offline = true,
         .cache = "home/.cache/huggingface/hub"},
        {.name = "offline TRUE",
         .env = {{"HF_HUB_OFFLINE", "TRUE"}},
         .offline = true,
         .cache = "home/.cache/huggingface/hub"},
        {.name = "offline on",
         .env = {{"HF_HUB_OFFLINE", "on"}},
         .offline = true,
         .cache = "home/.cache/huggingface/hub"},
        {.name = "offline 0", .env = {{"HF_HUB_OFFLINE", "0"}}, .cache = "home/.cache/huggingface/hub"},
        {.name = "timeouts",
         .env = {{"HF_HUB_DOWNLOAD_TIMEOUT", "300"}, {"HF_HUB_ETAG_TIMEOUT", "2.5"}},
         .download_timeout = 300s,
         .etag_timeout = 3s,
         .cache = "home/.cache/huggingface/hub"},
        // This machine's own setting: held to a day, not overflowed.
        {.name = "absurd timeouts clamped",
         .env = {{"HF_HUB_ETAG_TIMEOUT", "1500000000"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "1e300"}},
         .download_timeout = kDay,
         .etag_timeout = kDay,
         .cache = "home/.cache/huggingface/hub"},
        {.name = "unreadable timeouts keep the default",
         .env = {{"HF_HUB_ETAG_TIMEOUT", "soon"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "-5"}},
         .cache = "home/.cache/huggingface/hub"},
        {.name = "NaN and zero keep the default",
         .env = {{"HF_HUB_ETAG_TIMEOUT", "nan"}, {"HF_HUB_DOWNLOAD_TIMEOUT", "0"}},
         .cache = "home/.cache/huggingface/hub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for the row, so a token file written for one row is not found by another.
        test::TempDir dir;
        const std::string tmp = dir.path().string();
        // The guards must live until the options have been read. They are held by pointer, so a
        // growing vector moves the pointers and not the guards.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        // Clearing comes first; done after the lines below, it would wipe out the row's own
        // values.
        for (const char* name : kVariables) env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        env.push_back(std::make_unique<ScopedEnv>("HOME", tmp + "/home"));
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, expand(value, tmp)));
        // The line break is there to be stripped: the expected token is "hf_file" without it. The
        // row with HF_TOKEN has this file too, which shows that the variable wins.
        if (c.token_file_in_hf_home) test::write_text(dir.path() / "hf" / "token", "hf_file\n");
        if (c.token_file_in_home) test::write_text(dir.path() / "home/.cache/huggingface/token", "  hf_file  \n");

        const HubOptions o = HubOptions::from_environment();
        EXPECT_EQ(o.endpoint, c.endpoint);
        EXPECT_EQ(o.token, c.token);
        EXPECT_EQ(o.offline, c.offline);
        EXPECT_EQ(o.download_timeout, c.download_timeout);
        EXPECT_EQ(o.etag_timeout, c.etag_timeout);
        EXPECT_EQ(o.cache_dir, dir.path() / c.cache);
        // No row sets anything for the revision, so it must stay "main" throughout.
        EXPECT_EQ(o.revision, "main");
    }
}

TEST(HubOptions, RepoIds) {
    // 96 characters is the longest part accepted: 96 on both sides of the slash passes, 97 on
    // either side fails.
    const std::string part96(96, 'a');
    // The id is a std::string, not a C string, so that the last row keeps its five characters. Cut
    // at the zero byte it would read "a/b", which has a valid form.
    const struct {
        std::string id;
        bool ok;
    } cases[] = {
        {"openai/whisper-tiny", true},
        {"Systran/faster-whisper-large-v3", true},
        {"a_b.c/x-1.0_y", true},
        {part96 + "/" + part96, true},
        {part96 + "a/x", false},
        {"x/" + part96 + "a", false},
        {"whisper-tiny", false},
        {"a/b/c", false},
        {"/b", false},
        {"a/", false},
        {"../etc", false},
        {"a/..", false},
        {"a/b..c", false},
        {".hidden/x", false},
        {"a/-x", false},
        {"-a/x", false},
        {"a/b c", false},
        {"a/b%2F", false},
        {"a\\b/c", false},
        {"org/naïve", false},
        {"", false},
        {std::string("a/b\0c", 5), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_repo_id(c.id), c.ok) << c.id;
}

}  // namespace
}  // namespace sotto::hub

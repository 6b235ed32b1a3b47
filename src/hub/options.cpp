/*
 * Builds a HubOptions from the process environment and checks the form of repository ids.
 * from_environment starts with the struct's defaults and replaces those for which it finds a
 * usable setting; the cache folder has no default, so a chain of fallbacks picks one. Small
 * helpers read text, switches, durations and the token file, and report absence instead of
 * failing. The id check uses none of this and keeps no state.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "hub/hub.hpp"

namespace sotto::hub {

namespace {

// A variable set to the empty string counts as unset, so callers go on to their next fallback.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

bool is_true(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

// Seconds from the environment. The Python tools take any number; a huge one
// (this machine sets 1500000000) must not overflow curl's millisecond limits, so
// it is held to a day, which is as good as "wait as long as it takes".
std::chrono::seconds env_seconds(const char* name, std::chrono::seconds fallback) {
    constexpr std::int64_t kMaxSeconds = 24 * 60 * 60;
    const auto text = env(name);
    if (!text) return fallback;
    double value = 0;
    std::istringstream in(*text);
    in.imbue(std::locale::classic());
    // The whole text must be one positive number: "10s", "0" and "-5" all give the fallback, while
    // trailing blanks are accepted.
    if (!(in >> value) || !(in >> std::ws).eof() || !(value > 0)) return fallback;  // also NaN
    // Compared as a double before the cast below, because converting a value too large for the
    // integer type is undefined.
    if (value >= static_cast<double>(kMaxSeconds)) return std::chrono::seconds(kMaxSeconds);
    // Rounds to the nearest second but never down to zero: 2.5 gives 3, 0.2 gives 1.
    return std::chrono::seconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(value + 0.5)));
}

std::filesystem::path home() {
    if (auto h = env("HOME")) return *h;
    return "/";
}

std::optional<std::string> read_token(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string token;
    // Only the first line counts; the trimming below also removes a carriage return left by a CRLF
    // file.
    std::getline(in, token);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.erase(token.begin());
    if (token.empty()) return std::nullopt;
    return token;
}

}  // namespace

HubOptions HubOptions::from_environment() {
    HubOptions options;
    if (auto endpoint = env("HF_ENDPOINT")) {
        options.endpoint = *endpoint;
        while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
    }
    const auto hf_home = env("HF_HOME");
    // A token in the environment wins, and the file is then not opened.
    if (auto token = env("HF_TOKEN")) {
        options.token = *token;
    } else {
        const std::filesystem::path token_file =
            hf_home ? std::filesystem::path(*hf_home) / "token" : home() / ".cache" / "huggingface" / "token";
        options.token = read_token(token_file);
    }
    if (auto offline = env("HF_HUB_OFFLINE")) options.offline = is_true(*offline);
    options.download_timeout = env_seconds("HF_HUB_DOWNLOAD_TIMEOUT", options.download_timeout);
    options.etag_timeout = env_seconds("HF_HUB_ETAG_TIMEOUT", options.etag_timeout);
    // HF_HUB_CACHE names the hub folder itself, whereas the other sources name a parent that gets
    // "hub" appended.
    if (auto cache = env("HF_HUB_CACHE")) {
        options.cache_dir = *cache;
    } else if (hf_home) {
        options.cache_dir = std::filesystem::path(*hf_home) / "hub";
    } else if (auto xdg = env("XDG_CACHE_HOME")) {
        options.cache_dir = std::filesystem::path(*xdg) / "huggingface" / "hub";
    } else {
        options.cache_dir = home() / ".cache" / "huggingface" / "hub";
    }
    return options;
}

namespace {

// Refusing a leading dot, ".." and any slash keeps a part from acting as a path step.
bool is_name_part(std::string_view part) {
    constexpr std::size_t kMaxPart = 96;
    if (part.empty() || part.size() > kMaxPart) return false;
    if (part.front() == '.' || part.front() == '-') return false;
    if (part.find("..") != std::string_view::npos) return false;
    for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool is_repo_id(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    // Splits at the first slash only, so "a/b/c" fails because "b/c" still holds one.
    return is_name_part(text.substr(0, slash)) && is_name_part(text.substr(slash + 1));
}

}  // namespace sotto::hub

#pragma once
// The server's model from a hub for the server tests: whisper-tiny in the shared
// Hugging Face cache, a local hub replaying it (fake_hub.py), the health check.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace sotto::test {

inline const std::string kTinyRepo = "openai/whisper-tiny";

// GET of `url`: {status, body}; status 0 when nothing answered.
std::pair<int, nlohmann::json> get_json(const std::string& url);

// The snapshot folder of whisper-tiny in the shared cache, fetched by a server first
// when missing there. nullopt (with the log in `why`) when the download failed.
std::optional<std::filesystem::path> tiny_snapshot(std::string& why);

// fake_hub.py serving `snapshot` as kTinyRepo, with `args` (--hold-at, --release,
// --down-until). endpoint() is empty when it did not start.
class FakeHub {
public:
    FakeHub(const std::filesystem::path& snapshot, const std::vector<std::string>& args = {});
    const std::string& endpoint() const { return endpoint_; }
    std::string log() const { return process_.err(); }

private:
    ChildProcess process_;
    std::string endpoint_;
};

}  // namespace sotto::test

#pragma once
// The model's state as --status-lines tells it to a parent program on standard
// output, one line per change:
//   sotto-server status {"state":"downloading","progress":0.37,"model":"openai/whisper-base"}
//   sotto-server status {"state":"loading","model":...}
//   sotto-server status {"state":"ready","model":...}
//   sotto-server status {"state":"failed","error":"...","retry_seconds":600,"model":...}
// "retry_seconds" only when the server will try again. Pure formatting; not
// thread-safe (the model state calls its listener in order, one call at a time).

#include <chrono>
#include <optional>
#include <string>

#include "server/model_state.hpp"

namespace sotto::server {

inline constexpr char kStatusLinePrefix[] = "sotto-server status ";

class StatusLines {
public:
    // `model` names the model in every line; `retry` is the wait before the next try
    // of a model that could not be had (none: the server ends instead).
    StatusLines(std::string model, std::optional<std::chrono::seconds> retry)
        : model_(std::move(model)), retry_(retry) {}

    // The line for `view`, without a line feed; nullopt when it would say what the
    // last one said: the same state, and while downloading the same whole percent.
    std::optional<std::string> next(const ModelState::View& view);

private:
    std::string model_;
    std::optional<std::chrono::seconds> retry_;
    std::optional<std::string> last_;
};

}  // namespace sotto::server

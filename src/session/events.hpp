#pragma once
// What flows through one recording: audio chunks and the events a recognition
// session reports.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sotto {

// One chunk of 16-bit little-endian mono PCM at the configured sample rate.
using AudioChunk = std::vector<std::uint8_t>;

namespace event {
struct Transcript {
    std::string text;
    bool is_final = false;
    friend bool operator==(const Transcript&, const Transcript&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
struct Finished {
    friend bool operator==(const Finished&, const Finished&) = default;
};
}  // namespace event

// What a recognition session reports to the main loop.
struct AsrSessionEvent {
    using Transcript = event::Transcript;  // recognised text; partial unless is_final
    using Error = event::Error;            // the session or server failed; shown to the user
    using Finished = event::Finished;      // the session is over

    std::variant<Transcript, Error, Finished> value;

    static AsrSessionEvent transcript(std::string text, bool is_final) {
        return {Transcript{std::move(text), is_final}};
    }
    static AsrSessionEvent error(std::string message) { return {Error{std::move(message)}}; }
    static AsrSessionEvent finished() { return {Finished{}}; }

    friend bool operator==(const AsrSessionEvent&, const AsrSessionEvent&) = default;
};

}  // namespace sotto

#pragma once
// The recognition backends as one recording sees them. The program plugs in the
// real self-hosted and Volcano clients; tests plug in scripted sessions.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "session/channels.hpp"

namespace sotto {

// The effective self-hosted endpoint for the configured URL and token.
struct SelfhostEndpoint {
    std::string url;
    std::string token;
};

// Why a dictation cannot go ahead now. A notice is shown while the chord is held
// and goes with its release (something is on its way, such as a speech model still
// downloading); a failure gets the error dialog.
struct DictationBlock {
    enum class Kind { Notice, Failure };
    Kind kind = Kind::Notice;
    std::string message;
};

class RecognitionBackends {
public:
    virtual ~RecognitionBackends() = default;

    // Whether a self-hosted dictation to `url` (as resolve_endpoint gave it) in
    // `language` must wait or cannot be made; nothing when it can start.
    virtual std::optional<DictationBlock> blocked(const std::string& url, const std::string& language) {
        (void)url;
        (void)language;
        return std::nullopt;
    }

    // The endpoint a recording uses: the configured one, or the built-in default
    // when the configuration leaves it empty.
    virtual SelfhostEndpoint resolve_endpoint(const std::string& selfhost_url, const std::string& selfhost_token) = 0;

    // One session each. Awaited inside the recognition task on the runtime; they
    // report through the event sender and return an error when the session failed.
    virtual boost::asio::awaitable<Status> selfhost(std::string url, std::string language, std::string token,
                                                    AudioReceiver audio, EventSender events) = 0;
    virtual boost::asio::awaitable<Status> volcano(std::string appid, std::string token, std::string resource_id,
                                                   std::string language, AudioReceiver audio, EventSender events) = 0;
};

}  // namespace sotto

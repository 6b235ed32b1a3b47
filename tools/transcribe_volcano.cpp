// The Volcano backend of sotto-transcribe: the same session as a dictation, with
// the endpoint optionally pointed elsewhere (--volcano-url, --ca-file).
#include "tools/transcribe_volcano.hpp"

#include <utility>

#include <fmt/format.h>

#include "asr/session.hpp"
#include "common/fs.hpp"

namespace sotto::tools {

bool volcano_backend_available() { return true; }

// All parameters are taken by value, so the coroutine frame owns them and they stay valid across
// suspension.
boost::asio::awaitable<Status> run_volcano_backend(Config config, VolcanoArgs args, std::string language,
                                                   AudioReceiver audio, EventSender events) {
    asr::EndpointOptions endpoint;
    if (args.url) endpoint.url = *args.url;
    if (args.ca_file) {
        // The PEM is read before the session is created, so an unreadable file ends the run with
        // the read error.
        auto pem = read_file(*args.ca_file, fmt::format("cannot read {}", *args.ca_file));
        if (!pem) co_return pem.take_error();
        endpoint.extra_root_pem = std::move(*pem);
    }
    // An option given as an empty string still overrides the configuration, because value_or tests
    // presence only. An asio awaitable is lazy: this call starts nothing until the co_await below.
    boost::asio::awaitable<Status> session =
        asr::run_session(std::move(endpoint), args.appid.value_or(config.api.appid),
                         args.token.value_or(config.api.token), args.resource_id.value_or(config.api.resource_id),
                         std::move(language), std::move(audio), std::move(events), args.session);
    Status result = co_await std::move(session);
    co_return result;
}

}  // namespace sotto::tools

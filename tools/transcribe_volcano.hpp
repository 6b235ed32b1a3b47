#pragma once
// sotto-transcribe's hook for the Volcano backend (--backend volcano).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "asr/session.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "session/channels.hpp"

namespace sotto::tools {

// Volcano values from the command line; each one not given comes from the
// configuration file.
struct VolcanoArgs {
    std::optional<std::string> appid;        // --appid
    std::optional<std::string> token;        // --token
    std::optional<std::string> resource_id;  // --resource-id
    std::optional<std::string> url;          // --volcano-url
    std::optional<std::string> ca_file;      // --ca-file: an extra trusted root (PEM) for wss://
    asr::SessionOptions session;             // --connect-timeout, --reader-wait
};

// False while this build has no Volcano client: the tool then refuses the backend.
bool volcano_backend_available();

// Runs one Volcano recognition session, like the recognition task of a dictation.
boost::asio::awaitable<Status> run_volcano_backend(Config config, VolcanoArgs args, std::string language,
                                                   AudioReceiver audio, EventSender events);

}  // namespace sotto::tools

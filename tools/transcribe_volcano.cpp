// The Volcano backend of sotto-transcribe.
//
// HOOK: this is the one place to connect the Volcano client (sotto::asr::run_session)
// once it exists; until then the backend reports that it is not built.
#include "tools/transcribe_volcano.hpp"

namespace sotto::tools {

bool volcano_backend_available() { return false; }

boost::asio::awaitable<Status> run_volcano_backend(Config config, VolcanoArgs args, std::string language,
                                                   AudioReceiver audio, EventSender events) {
    (void)config;
    (void)args;
    (void)language;
    (void)audio;
    (void)events;
    co_return Error("Volcano backend not built yet");
}

}  // namespace sotto::tools

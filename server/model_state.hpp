#pragma once
// How far the server's speech model is on its way to serving. The server listens
// while its model is still downloading or loading: the health check reports the
// progress and sessions are refused with it until the recognisers are ready.
// Thread-safe: the loader moves it forward, the network threads read it.

#include <cstddef>
#include <mutex>
#include <string>

#include "server/decoder_pool.hpp"

namespace sotto::server {

enum class ModelPhase { Downloading, Loading, Ready };

// "downloading", "loading", "ready" (the health check's "state").
const char* model_phase_name(ModelPhase phase);

class ModelState {
public:
    struct View {
        ModelPhase phase = ModelPhase::Loading;
        double progress = 0;          // of the download, 0 to 1 (1 once downloaded)
        DecoderPool* pool = nullptr;  // set once ready
    };

    // Loading, nothing downloaded yet.
    ModelState() = default;
    // Ready at once with `pool`, which must outlive this object.
    explicit ModelState(DecoderPool& pool) : view_{ModelPhase::Ready, 1.0, &pool} {}
    ModelState(const ModelState&) = delete;
    ModelState& operator=(const ModelState&) = delete;

    // `fraction` of the model's bytes are present (clamped to 0..1).
    void downloading(double fraction);
    void loading();
    // `pool` must outlive this object.
    void ready(DecoderPool& pool);

    View view() const;

    // What a client is told while the model is not ready ("the speech model is still
    // downloading (37%)"); empty once it is.
    static std::string not_ready_message(const View& view);

private:
    mutable std::mutex mutex_;
    View view_;
};

}  // namespace sotto::server

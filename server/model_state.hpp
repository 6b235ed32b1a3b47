#pragma once
// How far the server's speech model is on its way to serving. The server listens
// while its model is still downloading or loading: the health check reports the
// progress and sessions are refused with it until the recognisers are ready. With
// an English fallback pool, English sessions are served by it in the meantime.
// Thread-safe: the loader moves it forward, the network threads read it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "server/decoder_pool.hpp"

namespace sotto::server {

enum class ModelPhase { Downloading, Loading, Ready, Failed };

// "downloading", "loading", "ready", "failed" (the health check's "state").
const char* model_phase_name(ModelPhase phase);

// Whether a session's language tag asks for English: "en", or "en-" and a region or
// script ("en-US", "EN-gb"), ASCII case ignored. "eng", "en_US" or "" are not.
bool is_english_tag(std::string_view lang);

class ModelState {
public:
    struct View {
        ModelPhase phase = ModelPhase::Loading;
        double progress = 0;              // of the download, 0 to 1 (1 once downloaded)
        DecoderPool* pool = nullptr;      // set once ready
        DecoderPool* fallback = nullptr;  // English recognisers for the meantime, when loaded
        std::string error;                // why the model could not be had (Failed)
    };
    // Called with the new view after every change, in the order of the changes.
    using Listener = std::function<void(const View&)>;

    // Loading, nothing downloaded yet.
    ModelState() = default;
    // Ready at once with `pool`, which must outlive this object.
    explicit ModelState(DecoderPool& pool) {
        view_.phase = ModelPhase::Ready;
        view_.progress = 1.0;
        view_.pool = &pool;
    }
    ModelState(const ModelState&) = delete;
    ModelState& operator=(const ModelState&) = delete;

    // `fraction` of the model's bytes are present (clamped to 0..1).
    void downloading(double fraction);
    void loading();
    // `pool` must outlive this object.
    void ready(DecoderPool& pool);
    // The model could not be downloaded or loaded; `error` says why (in full).
    void failed(std::string error);
    // English sessions are served by `pool` while the model is not ready. Set once,
    // before sessions arrive; `pool` must outlive this object.
    void set_fallback(DecoderPool& pool);

    // `listener` is called at once with the current view, then after every change
    // (on the thread that made it, never while the view is locked against readers).
    // It must not change this object.
    void set_listener(Listener listener);

    View view() const;

    // What a client is told while the model is not ready ("the speech model is still
    // downloading (37%)"); empty once it is.
    static std::string not_ready_message(const View& view);

private:
    template <class Change>
    void change(Change&& apply);

    std::mutex listener_mutex_;  // keeps the listener's calls in the order of the changes
    Listener listener_;          // guarded by listener_mutex_
    mutable std::mutex mutex_;   // guards view_
    View view_;
};

}  // namespace sotto::server

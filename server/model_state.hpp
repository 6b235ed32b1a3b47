#pragma once
// How far the server's speech model is on its way to serving. The server listens
// while its model is still downloading or loading: the health check reports the
// progress and sessions are refused with it until the recognisers are ready. With
// an English fallback pool, English sessions are served by it in the meantime.
// Thread-safe: the loader moves it forward, the network threads read it.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/language_tag.hpp"
#include "server/decoder_pool.hpp"

namespace sotto::server {

enum class ModelPhase { Downloading, Loading, Ready, Failed };

// "downloading", "loading", "ready", "failed" (the health check's "state").
const char* model_phase_name(ModelPhase phase);

class ModelState {
public:
    struct View {
        ModelPhase phase = ModelPhase::Loading;
        double progress = 0;              // of the download, 0 to 1 (1 once downloaded)
        DecoderPool* pool = nullptr;      // set once ready
        DecoderPool* fallback = nullptr;  // English recognisers for the meantime, until ready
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
    // `pool` must outlive this object. The fallback takes no more sessions from here
    // on: once its pool has none in use, it may go.
    void ready(DecoderPool& pool);
    // The model could not be downloaded or loaded; `error` says why (in full).
    void failed(std::string error);
    // English sessions are served by `pool` while the model is not ready. Set once,
    // before sessions arrive; `pool` must live until ready() and, after that, until
    // none of its recognisers is in use.
    void set_fallback(DecoderPool& pool);

    // `listener` is called at once with the current view, then after every change
    // (on the thread that made it, never while the view is locked against readers).
    // It must not change this object.
    void set_listener(Listener listener);

    View view() const;

    // A recogniser for a session in `lang`: the model's once it is ready, until then
    // the fallback's for an English tag. `lease` is empty when that pool has none
    // free (`pool_size` says how many it has) or there is no pool for the session
    // (`view` says how far the model is).
    struct Pick {
        std::optional<DecoderPool::Lease> lease;
        bool has_pool = false;
        bool fallback = false;
        std::size_t pool_size = 0;
        View view;
    };
    Pick acquire(std::string_view lang) const;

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

#include "server/model_state.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace sotto::server {

const char* model_phase_name(ModelPhase phase) {
    switch (phase) {
        case ModelPhase::Downloading: return "downloading";
        case ModelPhase::Loading: return "loading";
        case ModelPhase::Ready: return "ready";
        case ModelPhase::Failed: return "failed";
    }
    return "?";
}

template <class Change>
void ModelState::change(Change&& apply) {
    std::lock_guard order(listener_mutex_);
    View now;
    {
        std::lock_guard lock(mutex_);
        apply(view_);
        if (!listener_) return;
        now = view_;
    }
    listener_(now);
}

void ModelState::downloading(double fraction) {
    // NaN (an unknown total) counts as nothing yet.
    const double clamped = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
    change([&](View& v) {
        v.phase = ModelPhase::Downloading;
        v.progress = clamped;
        v.pool = nullptr;
        v.error.clear();
    });
}

void ModelState::loading() {
    change([](View& v) {
        v.phase = ModelPhase::Loading;
        v.progress = 1.0;
        v.pool = nullptr;
        v.error.clear();
    });
}

void ModelState::ready(DecoderPool& pool) {
    change([&](View& v) {
        v.phase = ModelPhase::Ready;
        v.progress = 1.0;
        v.pool = &pool;
        v.fallback = nullptr;
        v.error.clear();
    });
}

void ModelState::failed(std::string error) {
    change([&](View& v) {
        v.phase = ModelPhase::Failed;
        v.pool = nullptr;
        v.error = std::move(error);
    });
}

void ModelState::set_fallback(DecoderPool& pool) {
    std::lock_guard lock(mutex_);
    view_.fallback = &pool;
}

void ModelState::set_listener(Listener listener) {
    std::lock_guard order(listener_mutex_);
    View now;
    {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
        if (!listener_) return;
        now = view_;
    }
    listener_(now);
}

ModelState::Pick ModelState::acquire(std::string_view lang) const {
    // Under the lock, so that no lease is taken from the fallback once it has been
    // retired (ready), and its pool can go when the last one is back.
    std::lock_guard lock(mutex_);
    Pick pick;
    pick.view = view_;
    DecoderPool* pool = view_.pool;
    if (pool == nullptr && view_.fallback != nullptr && is_english_tag(lang)) {
        pool = view_.fallback;
        pick.fallback = true;
    }
    if (pool == nullptr) return pick;
    pick.has_pool = true;
    pick.pool_size = pool->size();
    pick.lease = pool->try_acquire();
    return pick;
}

ModelState::View ModelState::view() const {
    std::lock_guard lock(mutex_);
    return view_;
}

std::string ModelState::not_ready_message(const View& view) {
    switch (view.phase) {
        case ModelPhase::Downloading:
            // Rounded down: "100%" only once the download is over.
            return fmt::format("the speech model is still downloading ({}%)",
                               static_cast<int>(std::floor(view.progress * 100)));
        case ModelPhase::Loading: return "the speech model is still loading";
        case ModelPhase::Failed: return "the speech model could not be downloaded: " + view.error;
        case ModelPhase::Ready: break;
    }
    return {};
}

}  // namespace sotto::server

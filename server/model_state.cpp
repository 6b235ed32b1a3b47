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
    }
    return "?";
}

void ModelState::downloading(double fraction) {
    // NaN (an unknown total) counts as nothing yet.
    const double clamped = fraction > 0 ? std::min(fraction, 1.0) : 0.0;
    std::lock_guard lock(mutex_);
    view_ = {ModelPhase::Downloading, clamped, nullptr};
}

void ModelState::loading() {
    std::lock_guard lock(mutex_);
    view_ = {ModelPhase::Loading, 1.0, nullptr};
}

void ModelState::ready(DecoderPool& pool) {
    std::lock_guard lock(mutex_);
    view_ = {ModelPhase::Ready, 1.0, &pool};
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
        case ModelPhase::Ready: break;
    }
    return {};
}

}  // namespace sotto::server

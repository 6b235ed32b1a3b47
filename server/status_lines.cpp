#include "server/status_lines.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace sotto::server {

std::optional<std::string> StatusLines::next(const ModelState::View& view) {
    nlohmann::ordered_json line;
    line["state"] = model_phase_name(view.phase);
    switch (view.phase) {
        case ModelPhase::Downloading:
            // Whole percents, rounded down as the refusal message does: 1.0 only once
            // the download is over, and a line at most per percent.
            line["progress"] = std::floor(view.progress * 100) / 100;
            break;
        case ModelPhase::Failed:
            line["error"] = view.error;
            if (retry_) line["retry_seconds"] = retry_->count();
            break;
        case ModelPhase::Loading:
        case ModelPhase::Ready: break;
    }
    line["model"] = model_;
    // Error texts carry paths and the hub's words, which need not be UTF-8.
    auto text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (last_ == text) return std::nullopt;
    last_ = text;
    return kStatusLinePrefix + text;
}

}  // namespace sotto::server

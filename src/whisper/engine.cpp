#include "whisper/engine.hpp"

namespace sotto::whisper {

struct Engine::Impl {};

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

Result<std::shared_ptr<Engine>> Engine::load(const std::filesystem::path& dir, const EngineOptions&) {
    return Error(fmt::format("Failed to load the speech model from {}: not built yet", dir.string()));
}

std::unique_ptr<Transcriber> Engine::new_transcriber() { return nullptr; }
bool Engine::english_only() const { return false; }
std::string Engine::description() const { return "whisper"; }

}  // namespace sotto::whisper

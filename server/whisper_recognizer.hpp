#pragma once
// The neural recogniser: a Recognizer over one whisper::Transcriber. The engine
// (the checkpoint's weights) is loaded once and shared by every recogniser of the
// pool; each recogniser has its own transcriber (its caches and buffers).

#include <memory>

#include "common/error.hpp"
#include "server/recognizer.hpp"
#include "whisper/engine.hpp"

namespace sotto::server {

// A recogniser with a new transcriber of `engine`, which it keeps alive. With an
// English-only checkpoint every session is recognised as English (see
// accept_as_english); otherwise the session's language goes to the transcriber.
Result<std::unique_ptr<Recognizer>> make_whisper_recognizer(std::shared_ptr<whisper::Engine> engine);

}  // namespace sotto::server

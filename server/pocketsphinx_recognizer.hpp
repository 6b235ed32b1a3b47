#pragma once
// The PocketSphinx recogniser: English only, one full copy of the model per
// recogniser.

#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "server/recognizer.hpp"

namespace sotto::server {

// The folder of the English PocketSphinx model shipped by the distribution: it holds
// the acoustic model folder `en-us`, `en-us.lm.bin` and `cmudict-en-us.dict`.
std::filesystem::path default_model_dir();

// Loads one PocketSphinx decoder (about 0.7 s and 100 MB) from `model_dir` (laid out as
// above). The library's own log output is silenced. Every language is recognised as
// English; a session in another language gets a warning in the log.
Result<std::unique_ptr<Recognizer>> make_pocketsphinx_recognizer(const std::filesystem::path& model_dir);

}  // namespace sotto::server

#pragma once
// From the command line's engine and model to the pool of warm recognisers:
// finds the model (a folder, or a hub repository downloaded into the Hugging Face
// cache first), loads it once and gives every recogniser of the pool its own
// session state. Blocking; runs on a thread of its own while the server listens.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "server/decoder_pool.hpp"
#include "server/model_state.hpp"
#include "server/options.hpp"

namespace sotto::server {

// Where the model of `options` comes from: a hub repository id or a folder (one of
// the two is set). An existing folder wins over a repository id of the same
// spelling; PocketSphinx only loads folders.
struct ModelSource {
    std::string repo_id;
    std::filesystem::path dir;
};
ModelSource locate_model(const ServerOptions& options);

// The model as the status lines name it: the repository id, else the folder.
std::string model_name(const ServerOptions& options);

// Whether the model is there without a download: a folder, or a repository whose
// snapshot in the Hugging Face cache holds every file the engine needs (the hub
// may still find a newer revision). Reads the cache only.
bool model_in_cache(const ServerOptions& options);

// Makes the model present and returns its folder: a repository is downloaded into
// the Hugging Face cache (`state` Downloading while bytes are missing, else
// Loading); a folder is returned as it is (the loader says what is wrong with it).
// Progress goes to the log (about every 10 %) and, when standard error is a
// terminal, to a progress bar there. `cancel` set stops a download at its next
// piece with an error. Errors name the model, and for a download the cache folder.
Result<std::filesystem::path> fetch_model(const ServerOptions& options, ModelState& state,
                                          const std::atomic<bool>& cancel);

// fetch_model for a pre-fetch (--download-only): a folder must also exist.
Result<std::filesystem::path> prefetch_model(const ServerOptions& options, ModelState& state,
                                             const std::atomic<bool>& cancel);

// fetch_model, then loads the model, moving `state` forward (it is left at Loading;
// the caller declares it ready once the pool has a home).
Result<std::unique_ptr<DecoderPool>> load_recognizers(const ServerOptions& options, ModelState& state,
                                                      const std::atomic<bool>& cancel);

// `size` PocketSphinx recognisers on the distribution's English model, for English
// sessions while the neural model is not ready.
Result<std::unique_ptr<DecoderPool>> load_english_fallback(std::size_t size);

}  // namespace sotto::server

#pragma once
// Model repositories from a Hugging Face style hub, kept in the standard Hugging Face
// cache so that other tools on the machine share them:
//   <cache>/models--ORG--NAME/blobs/<etag>, refs/<revision>, snapshots/<commit>/<file>
// (relative symlinks to ../../blobs/<etag>), partial downloads as
// blobs/<etag>.incomplete, locks under <cache>/.locks/models--ORG--NAME/.
// Blocking calls; safe to call from several threads and processes at once (a file
// lock keeps two writers off one blob).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace sotto::hub {

struct HubOptions {
    std::string endpoint = "https://huggingface.co";  // HF_ENDPOINT
    std::optional<std::string> token;                 // HF_TOKEN, else $HF_HOME/token (a secret: never logged)
    bool offline = false;                             // HF_HUB_OFFLINE=1
    std::chrono::seconds download_timeout{10};        // HF_HUB_DOWNLOAD_TIMEOUT: a transfer idle this long fails
    std::chrono::seconds etag_timeout{10};            // HF_HUB_ETAG_TIMEOUT: bound of each metadata request
    std::filesystem::path cache_dir;                  // HF_HUB_CACHE, else $HF_HOME/hub, else ...
    std::string revision = "main";

    // Everything above from the environment, as the Python tools read it.
    static HubOptions from_environment();
};

// A repository id such as "openai/whisper-base" (ORG/NAME, the hub's characters
// only; never a path).
bool is_repo_id(std::string_view text);

struct FileRequest {
    std::string name;      // path inside the repository, e.g. "model.safetensors"
    bool required = true;  // a 404 on an optional file is not an error
};

struct Progress {
    std::string file;         // the file being fetched
    std::uint64_t done = 0;   // bytes of all requested files present so far
    std::uint64_t total = 0;  // bytes of all requested files (0 until known)
};
using ProgressFn = std::function<void(const Progress&)>;

// Makes `files` of `repo_id` present in the cache and returns the snapshot folder
// holding them. Online: one metadata request per file (commit, ETag, size), then the
// missing blobs, resumed from a .incomplete file, checked (SHA-256 against the ETag
// for large files), renamed into place only when complete. Offline, or the hub
// unreachable: the cached snapshot of `revision` when it holds every required file,
// with no network call in offline mode. `cancel` set stops at the next chunk (the
// partial file is kept for resuming). Errors name the repository, the file and the
// cache folder.
Result<std::filesystem::path> snapshot_download(std::string_view repo_id, const std::vector<FileRequest>& files,
                                                const HubOptions& options, const ProgressFn& progress = {},
                                                const std::atomic<bool>* cancel = nullptr);

// The cached snapshot folder of `options.revision` when it holds every required file
// of `files`; never a network call (whether a model needs a download).
Result<std::filesystem::path> cached_snapshot(std::string_view repo_id, const std::vector<FileRequest>& files,
                                              const HubOptions& options);

}  // namespace sotto::hub

#include "whisper/model_dir.hpp"

#include <mutex>
#include <vector>

#include "hub/hub.hpp"
#include "whisper/model_config.hpp"

namespace sotto::test {

std::optional<std::filesystem::path> whisper_model_dir(const std::string& repo_id) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::vector<hub::FileRequest> files;
    for (const auto& f : whisper::checkpoint_files()) files.push_back({f.name, f.required});
    // Online or not: with the hub out of reach the cached snapshot is used.
    auto dir = hub::snapshot_download(repo_id, files, hub::HubOptions::from_environment());
    if (!dir) return std::nullopt;
    return *dir;
}

}  // namespace sotto::test

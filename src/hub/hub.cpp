#include "hub/hub.hpp"

namespace sotto::hub {

Result<std::filesystem::path> snapshot_download(std::string_view repo_id, const std::vector<FileRequest>& files,
                                                const HubOptions& options, const ProgressFn& progress,
                                                const std::atomic<bool>* cancel) {
    (void)files;
    (void)progress;
    (void)cancel;
    return Error(fmt::format("Cannot download {} into {}: the hub download is not built yet", repo_id,
                             options.cache_dir.string()));
}

}  // namespace sotto::hub

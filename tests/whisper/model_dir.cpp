#include "whisper/model_dir.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "hub/hub.hpp"

namespace sotto::test {

std::optional<std::filesystem::path> whisper_model_dir(const std::string& repo_id) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::vector<hub::FileRequest> files{
        {"config.json"},        {"generation_config.json"}, {"model.safetensors"},
        {"vocab.json"},         {"merges.txt"},             {"added_tokens.json"},
        {"tokenizer.json", false}, {"preprocessor_config.json", false}};
    auto dir = hub::snapshot_download(repo_id, files, hub::HubOptions::from_environment());
    if (dir) return *dir;
    // The cache as the Python tools left it, when the download code cannot reach the hub.
    auto options = hub::HubOptions::from_environment();
    std::string folder = "models--";
    for (char ch : repo_id) folder += ch == '/' ? std::string("--") : std::string(1, ch);
    const auto repo = options.cache_dir / folder;
    std::ifstream ref(repo / "refs" / "main");
    std::string commit;
    if (ref >> commit && std::filesystem::exists(repo / "snapshots" / commit / "model.safetensors"))
        return repo / "snapshots" / commit;
    return std::nullopt;
}

std::vector<std::int16_t> read_pcm16(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t begin = 0;
    std::size_t size = bytes.size();
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0) {
        std::size_t pos = 12;
        while (pos + 8 <= bytes.size()) {
            std::uint32_t len = 0;
            std::memcpy(&len, bytes.data() + pos + 4, 4);
            if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
                begin = pos + 8;
                size = std::min<std::size_t>(len, bytes.size() - begin);
                break;
            }
            pos += 8 + len + (len & 1);
        }
    }
    std::vector<std::int16_t> samples(size / 2);
    std::memcpy(samples.data(), bytes.data() + begin, samples.size() * 2);
    return samples;
}

}  // namespace sotto::test

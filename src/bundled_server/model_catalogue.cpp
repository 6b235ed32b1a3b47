#include "bundled_server/model_catalogue.hpp"

#include <array>

namespace sotto {

namespace {

// Sizes are the checkpoint's files as the hub serves them; speed and accuracy as
// measured for dictation on two cores (a 5 s utterance: tiny about 0.1 s after the
// release, base 0.25 s, small 1.2 s; words wrong in read English: 5 %, 3 %, 2 %,
// PocketSphinx 30 %; of four synthetic Mandarin sentences small got three right,
// base none).
constexpr std::array<OfferedModel, 4> kModels{{
    {"openai/whisper-tiny", "Whisper tiny", "Whisper tiny（150 MB，最快，准确度低）", true, false},
    {"openai/whisper-base", "Whisper base", "Whisper base（290 MB，较快，英文准确，中文一般）", true, false},
    {"openai/whisper-small", "Whisper small", "Whisper small（970 MB，较准确，中文推荐，较慢）", true, false},
    {kPocketSphinxModel, "PocketSphinx", "PocketSphinx（无需下载，仅英文，准确度低）", false, true},
}};

}  // namespace

std::span<const OfferedModel> offered_models() { return kModels; }

std::optional<OfferedModel> find_offered_model(std::string_view id) {
    for (const OfferedModel& m : kModels)
        if (m.id == id) return m;
    return std::nullopt;
}

std::string model_display_name(std::string_view id) {
    if (auto m = find_offered_model(id)) return std::string(m->name);
    return std::string(id);
}

}  // namespace sotto

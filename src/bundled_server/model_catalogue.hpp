#pragma once
// The speech models offered for the bundled server, as the settings list them. The
// configuration may name any other hub repository or folder as well; these are the
// ones measured here, with their download sizes and what they are like to use.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sotto {

// The `local_model` value that runs the PocketSphinx engine (installed with the
// program, English only, no download).
inline constexpr std::string_view kPocketSphinxModel = "pocketsphinx";

struct OfferedModel {
    std::string_view id;     // the `local_model` value: a hub repository id, or kPocketSphinxModel
    std::string_view name;   // "Whisper small"
    std::string_view title;  // "Whisper small（970 MB，较准确，中文推荐，较慢）"
    bool needs_download = true;
    bool english_only = false;
};

// Smallest first, PocketSphinx last.
std::span<const OfferedModel> offered_models();

// The offered model of that `local_model` value, if it is one.
std::optional<OfferedModel> find_offered_model(std::string_view id);

// What the user reads for a model: its offered name, else the value itself
// (a repository id or a folder).
std::string model_display_name(std::string_view id);

}  // namespace sotto

#pragma once
// The folder of a checkpoint in the shared Hugging Face cache, fetched by name when
// it is not there yet (the hub serves whisper-tiny here and in CI). Tests that need
// a model skip when it cannot be had.

#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace sotto::test {

std::optional<std::filesystem::path> whisper_model_dir(const std::string& repo_id);

// Reads a file of raw 16-bit samples or a 16-bit mono WAV file (its data chunk).
std::vector<std::int16_t> read_pcm16(const std::filesystem::path& file);

}  // namespace sotto::test

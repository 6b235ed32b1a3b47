#pragma once
// The folder of a checkpoint in the shared Hugging Face cache, fetched by name when
// it is not there yet (the hub serves whisper-tiny here and in CI). Tests that need
// a model skip when it cannot be had.

#include <filesystem>
#include <optional>
#include <string>

namespace sotto::test {

std::optional<std::filesystem::path> whisper_model_dir(const std::string& repo_id);

}  // namespace sotto::test

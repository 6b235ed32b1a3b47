# Checkpoint files: safetensors, model and generation configuration, tokenizer.
sotto_add_test(NAME test_whisper_parsers LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/safetensors_test.cpp ${CMAKE_CURRENT_LIST_DIR}/model_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tokenizer_test.cpp
  LIBS sotto_whisper nlohmann_json::nlohmann_json)
# The same readers on the real openai/whisper-tiny files (skipped when not cached).
sotto_add_test(NAME test_whisper_parsers_checkpoint LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parsers_checkpoint_test.cpp
  LIBS sotto_whisper nlohmann_json::nlohmann_json)

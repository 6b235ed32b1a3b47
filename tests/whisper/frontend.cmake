sotto_add_test(NAME test_whisper_frontend LABEL unit
  SOURCES features_test.cpp languages_test.cpp vad_test.cpp speech_files.hpp gate_sounds.hpp
  LIBS sotto_whisper sotto_tools_wav nlohmann_json::nlohmann_json)

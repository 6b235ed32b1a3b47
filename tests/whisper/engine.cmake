# The recogniser end to end on real speech with whisper-tiny from the hub.
if(TARGET sotto_whisper AND TARGET sotto_hub)
  add_library(sotto_test_whisper_model STATIC ${CMAKE_CURRENT_LIST_DIR}/model_dir.cpp ${CMAKE_CURRENT_LIST_DIR}/model_dir.hpp)
  target_include_directories(sotto_test_whisper_model PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(sotto_test_whisper_model PUBLIC sotto_hub sotto_whisper sotto_common)
  sotto_add_test(NAME test_whisper_engine LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/load_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/tsan_openmp_suppressions.cpp
    LIBS sotto_whisper sotto_test_whisper_model sotto_tools_wav nlohmann_json::nlohmann_json
    TIMEOUT 600 PROCESSORS 2 COST 30)
endif()

if(TARGET sotto_whisper AND TARGET sotto_hub)
  sotto_add_test(NAME test_whisper_reference LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/reference_test.cpp ${CMAKE_SOURCE_DIR}/tests/support/tsan_openmp_suppressions.cpp
    LIBS sotto_whisper sotto_test_whisper_model sotto_tools_wav nlohmann_json::nlohmann_json
    TIMEOUT 900 PROCESSORS 2 COST 60)
endif()

if(TARGET sotto_whisper AND TARGET sotto_hub)
  sotto_add_test(NAME test_whisper_checkpoints LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/checkpoints_test.cpp
    LIBS sotto_whisper sotto_hub)
endif()

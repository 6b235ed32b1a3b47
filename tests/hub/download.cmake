# Against tests/hub/fake_hub.py, a local hub that can cut, stall and lie.
sotto_add_test(NAME test_hub_download LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_test.cpp
  LIBS sotto_hub OpenSSL::Crypto nlohmann_json::nlohmann_json
  TIMEOUT 300)

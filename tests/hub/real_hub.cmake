# Downloads about 151 MB from the hub (served by the package cache here and in CI).
sotto_add_test(NAME test_hub_real LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/real_hub_test.cpp
  LIBS sotto_hub OpenSSL::Crypto
  TIMEOUT 600 COST 20)

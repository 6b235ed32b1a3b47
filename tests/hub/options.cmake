sotto_add_test(NAME test_hub_options LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
  LIBS sotto_hub)

# Text output on Wayland: the app-id table, and the paste on a headless sway
# (and weston) with real Wayland-native targets.
sotto_add_test(NAME test_output_wayland_terminals LABEL unit SOURCES wayland_terminals_test.cpp LIBS sotto_output)

if(TARGET sotto_output_wayland)
  # A headless sway or weston for desktop tests, with wl-clipboard and wtype.
  add_library(sotto_testsway STATIC ${CMAKE_SOURCE_DIR}/tests/support/sway_session.cpp
                                    ${CMAKE_SOURCE_DIR}/tests/support/sway_session.hpp)
  target_link_libraries(sotto_testsway PUBLIC sotto_testsupport PRIVATE nlohmann_json::nlohmann_json)

  sotto_add_test(NAME test_output_wayland LABEL desktop SOURCES wayland_test.cpp
                 LIBS sotto_output_wayland sotto_testsway TIMEOUT 300 COST 60)
  add_dependencies(test_output_wayland sotto-paste-target)
endif()

# A whole dictation on a headless GNOME (mutter with XWayland): sotto --ptt press
# and release, speech into a Wayland-native GTK entry through the X11 clipboard and
# the real portal's keystroke (tests/support/gnome_session.hpp).
include(${CMAKE_SOURCE_DIR}/tests/support/gnome_session.cmake)
if(TARGET sotto_output_portal_keyboard AND TARGET sotto_output_wayland)
  sotto_add_test(NAME test_e2e_wayland_gnome LABEL e2e
    SOURCES wayland_gnome_e2e_test.cpp e2e_desktop.cpp
    LIBS sotto_testgnome sotto_testx sotto_testpulse
    TIMEOUT 600 PROCESSORS 2 COST 8)
  target_include_directories(test_e2e_wayland_gnome PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(test_e2e_wayland_gnome sotto sotto-server)
endif()

# The paste on a headless GNOME (mutter, tests/support/gnome_session.hpp): the X11
# clipboard through XWayland and the keystroke through the real xdg-desktop-portal,
# whose stand-in backend passes it on to mutter's remote desktop; zenity
# (Wayland-native) and xterm (X11) as targets.
include(${CMAKE_SOURCE_DIR}/tests/support/gnome_session.cmake)

if(TARGET sotto_output_portal_keyboard)
  sotto_add_test(NAME test_output_gnome_paste LABEL desktop SOURCES gnome_paste_test.cpp
                 LIBS sotto_output_x11 sotto_output_portal_keyboard sotto_testgnome sotto_tsan_qt sotto_lsan_dbus
                      Qt6::Core Qt6::DBus
                 TIMEOUT 400 COST 90)
endif()

# The paste keystroke through the RemoteDesktop portal: the real xdg-desktop-portal
# on a private bus with a stand-in desktop backend (tests/output/remote_desktop_backend.py,
# /usr/bin/python3 with python3-dbus), and a whole paste on a headless sway where
# the backend types with wtype.
find_package(Qt6 REQUIRED COMPONENTS Core DBus)
set(_portal_keyboard_libs sotto_output_portal_keyboard sotto_tsan_qt sotto_lsan_dbus Qt6::Core Qt6::DBus)
if(TARGET sotto_output_wayland)
  list(APPEND _portal_keyboard_libs sotto_output_wayland sotto_testsway)
endif()
sotto_add_test(NAME test_output_portal_keyboard LABEL desktop SOURCES portal_keyboard_test.cpp
               LIBS ${_portal_keyboard_libs} TIMEOUT 300 COST 40)
if(TARGET sotto_output_wayland)
  target_compile_definitions(test_output_portal_keyboard PRIVATE SOTTO_PORTAL_KEYBOARD_SWAY)
endif()

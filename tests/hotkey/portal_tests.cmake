# The chord through the GlobalShortcuts portal: its rules, and the QtDBus client
# against the real xdg-desktop-portal on a private bus with a stand-in desktop
# backend (tests/hotkey/portal_backend.py, /usr/bin/python3 with python3-dbus).
find_package(Qt6 REQUIRED COMPONENTS Core DBus)
sotto_add_test(NAME test_hotkey_portal_rules LABEL unit SOURCES portal_chord_test.cpp LIBS sotto_hotkey_portal_rules)
sotto_add_test(NAME test_hotkey_portal LABEL desktop SOURCES portal_test.cpp
               LIBS sotto_hotkey_portal sotto_tsan_qt sotto_lsan_dbus Qt6::Core Qt6::DBus TIMEOUT 180)

# A headless GNOME (mutter) for desktop tests (gnome_session.hpp); included by
# every test folder that uses it.
include_guard(GLOBAL)
add_library(sotto_testgnome STATIC ${CMAKE_SOURCE_DIR}/tests/support/gnome_session.cpp
                                   ${CMAKE_SOURCE_DIR}/tests/support/gnome_session.hpp)
target_link_libraries(sotto_testgnome PUBLIC sotto_testsupport)
target_compile_definitions(sotto_testgnome PRIVATE SOTTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

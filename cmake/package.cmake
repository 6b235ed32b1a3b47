# Installation and the Debian package (make package -> build/sotto_<version>_<arch>.deb).
include(GNUInstallDirs)
install(TARGETS sotto sotto-server sotto-transcribe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sotto.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
if(TARGET sotto_icon_png)
  install(FILES ${CMAKE_BINARY_DIR}/sotto.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sotto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Sotto developers <sotto@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push-to-talk dictation for the Linux desktop")
set(CPACK_PACKAGE_DESCRIPTION "Hold a global hotkey chord, speak, release: the recognised text is pasted into\n the focused application. Ships a self-hosted recognition server (sotto-server)\n with an English PocketSphinx model, and a command-line tool (sotto-transcribe).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# What the libraries do not pull in by themselves: the speech model, the event
# sounds, fonts for the Chinese texts and the emoji, the sound server's client side.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "pocketsphinx-en-us, sound-theme-freedesktop, fonts-wqy-microhei | fonts-noto-cjk, fonts-noto-color-emoji, qt6-translations-l10n, libcanberra-pulse | pulseaudio-utils, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
include(CPack)

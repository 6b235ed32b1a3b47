# Installation and the Debian package (make package -> build/sotto_<version>_<arch>.deb).
include(GNUInstallDirs)
install(TARGETS sotto sotto-server sotto-transcribe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sotto.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
if(TARGET sotto_icon_png)
  install(FILES ${CMAKE_BINARY_DIR}/sotto.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sotto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Sotto developers <sotto@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push-to-talk dictation for the Linux desktop")
# The extended description as plain lines, an empty one between paragraphs: CPack
# begins each with one space and turns the empty one into " ." (a line that
# already begins with a space would get two and be shown verbatim).
set(CPACK_PACKAGE_DESCRIPTION
  "Hold a global hotkey chord, speak, release: the recognised text is pasted
into the focused application.

Ships a self-hosted recognition server (sotto-server) with a neural Whisper
recogniser, whose model is fetched from the Hugging Face hub at first start
into the user's cache, and PocketSphinx with its English model as the offline
fallback; and a command-line tool (sotto-transcribe).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names the libraries the three programs link. By hand, what they
# use without linking it: the English PocketSphinx model (the offline fallback),
# the event sounds, a font for the Chinese texts and one for the emoji, Qt's own
# Chinese translations (loaded when the application is made),
# libcanberra's PulseAudio backend (loaded at run time; without it the sounds go
# through ALSA's PulseAudio plugin and break up), pactl (the crash hook unmutes
# the sink with it), xdg-open (help pages), ps (names the process holding the
# instance lock), and the CA certificates libcurl needs for the model download.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "pocketsphinx-en-us, sound-theme-freedesktop, fonts-wqy-microhei | fonts-noto-cjk, fonts-noto-color-emoji, qt6-translations-l10n, libcanberra-pulse, pulseaudio-utils, xdg-utils, procps, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
include(CPack)

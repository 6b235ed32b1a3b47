# Wayland client protocols generated at build time from the XML files Debian
# ships (wayland-scanner from libwayland-bin; the wlroots protocols as data in
# librust-wayland-protocols-dev). Without them the Wayland layer is left out.
#
#   sotto_wayland_protocols(<target> <xml name>...)
# adds the generated C code of each protocol to <target> and its client header
# (<name>-client-protocol.h) to the target's include path.

pkg_check_modules(WAYLAND_CLIENT IMPORTED_TARGET wayland-client>=1.20)
pkg_get_variable(_wayland_scanner wayland-scanner wayland_scanner)
find_program(WAYLAND_SCANNER NAMES wayland-scanner HINTS ${_wayland_scanner})
file(GLOB _wlr_protocol_dirs /usr/share/cargo/registry/wayland-protocols-*/wlr-protocols/unstable)
list(SORT _wlr_protocol_dirs ORDER DESCENDING)
find_path(SOTTO_WLR_PROTOCOLS_DIR wlr-data-control-unstable-v1.xml
  HINTS ${_wlr_protocol_dirs} PATHS /usr/share/wlr-protocols/unstable /usr/share/wayland-protocols/wlr
  NO_DEFAULT_PATH
  DOC "Folder with wlr-data-control-unstable-v1.xml and wlr-foreign-toplevel-management-unstable-v1.xml")

set(SOTTO_WAYLAND OFF)
if(WAYLAND_CLIENT_FOUND AND WAYLAND_SCANNER AND SOTTO_WLR_PROTOCOLS_DIR
   AND EXISTS ${SOTTO_WLR_PROTOCOLS_DIR}/wlr-data-control-unstable-v1.xml
   AND EXISTS ${SOTTO_WLR_PROTOCOLS_DIR}/wlr-foreign-toplevel-management-unstable-v1.xml)
  set(SOTTO_WAYLAND ON)
  message(STATUS "Wayland text output: protocols from ${SOTTO_WLR_PROTOCOLS_DIR}")
else()
  message(STATUS "Wayland text output left out: needs wayland-client (libwayland-dev), wayland-scanner "
                 "(libwayland-bin) and the wlroots protocol XML files (librust-wayland-protocols-dev)")
endif()

function(sotto_wayland_protocols target)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
  file(MAKE_DIRECTORY ${_out})
  foreach(_name IN LISTS ARGN)
    set(_xml ${SOTTO_WLR_PROTOCOLS_DIR}/${_name}.xml)
    add_custom_command(OUTPUT ${_out}/${_name}-client-protocol.h
      COMMAND ${WAYLAND_SCANNER} client-header ${_xml} ${_out}/${_name}-client-protocol.h
      DEPENDS ${_xml} VERBATIM)
    add_custom_command(OUTPUT ${_out}/${_name}-protocol.c
      COMMAND ${WAYLAND_SCANNER} private-code ${_xml} ${_out}/${_name}-protocol.c
      DEPENDS ${_xml} VERBATIM)
    target_sources(${target} PRIVATE ${_out}/${_name}-client-protocol.h ${_out}/${_name}-protocol.c)
  endforeach()
  target_include_directories(${target} PRIVATE ${_out})
endfunction()

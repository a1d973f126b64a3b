# Runs at install time, when the real prefix is known (cpack installs under
# /usr, "cmake --install" under /usr/local by default): writes the units with
# the installed programs' and files' paths, and installs the files they name.
# Expects FEEDRELAY_DIST (this folder), FEEDRELAY_BINDIR_REL and
# FEEDRELAY_SYSCONFDIR_REL (GNUInstallDirs' values) and FEEDRELAY_SOURCE_HOST.
function(feedrelay_full_dir out rel)
  if(IS_ABSOLUTE "${rel}")
    set(${out} "${rel}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${rel}" PARENT_SCOPE)
  endif()
endfunction()

feedrelay_full_dir(FEEDRELAY_BINDIR "${FEEDRELAY_BINDIR_REL}")
# Configuration under /usr goes to /etc, as GNUInstallDirs places it.
if(NOT IS_ABSOLUTE "${FEEDRELAY_SYSCONFDIR_REL}" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(FEEDRELAY_SYSCONFDIR "/${FEEDRELAY_SYSCONFDIR_REL}")
else()
  feedrelay_full_dir(FEEDRELAY_SYSCONFDIR "${FEEDRELAY_SYSCONFDIR_REL}")
endif()
set(FEEDRELAY_RTMP_CONF "${FEEDRELAY_SYSCONFDIR}/feedrelay/nginx-rtmp.conf")
set(FEEDRELAY_DEFAULTS "${FEEDRELAY_SYSCONFDIR}/default/feedrelay")
set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")

function(feedrelay_install_file template target copy_only)
  if(copy_only)
    configure_file("${template}" "$ENV{DESTDIR}${target}" COPYONLY)
  else()
    configure_file("${template}" "$ENV{DESTDIR}${target}" @ONLY)
  endif()
  message(STATUS "Installing: $ENV{DESTDIR}${target}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay.service.in" "${unit_dir}/feedrelay.service" OFF)
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-rtmp.service.in" "${unit_dir}/feedrelay-rtmp.service" OFF)
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-rtmp.conf" "${FEEDRELAY_RTMP_CONF}" ON)
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay.default" "${FEEDRELAY_DEFAULTS}" ON)

# Runs at install time, when the real prefix is known (the Debian package
# installs under /usr, "cmake --install" under /usr/local by default): writes
# the units with the installed programs' and files' paths, and installs the
# files they name. Expects FEEDRELAY_DIST (this folder), FEEDRELAY_BINDIR_REL,
# FEEDRELAY_LIBEXECDIR_REL, FEEDRELAY_SYSCONFDIR_REL and FEEDRELAY_DATADIR_REL (GNUInstallDirs'
# values), FEEDRELAY_SYSTEMD_UNITDIR (empty for PREFIX/lib/systemd/system)
# and FEEDRELAY_SOURCE_HOST.
function(feedrelay_full_dir out rel)
  if(IS_ABSOLUTE "${rel}")
    set(${out} "${rel}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${rel}" PARENT_SCOPE)
  endif()
endfunction()

feedrelay_full_dir(FEEDRELAY_BINDIR "${FEEDRELAY_BINDIR_REL}")
feedrelay_full_dir(FEEDRELAY_LIBEXECDIR "${FEEDRELAY_LIBEXECDIR_REL}")
# Configuration under /usr goes to /etc, as GNUInstallDirs places it.
if(NOT IS_ABSOLUTE "${FEEDRELAY_SYSCONFDIR_REL}" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(FEEDRELAY_SYSCONFDIR "/${FEEDRELAY_SYSCONFDIR_REL}")
else()
  feedrelay_full_dir(FEEDRELAY_SYSCONFDIR "${FEEDRELAY_SYSCONFDIR_REL}")
endif()
set(FEEDRELAY_RTMP_CONF "${FEEDRELAY_SYSCONFDIR}/feedrelay/nginx-rtmp.conf")
set(FEEDRELAY_DEFAULTS "${FEEDRELAY_SYSCONFDIR}/default/feedrelay")
set(FEEDRELAY_CAMERAS_DIR "${FEEDRELAY_SYSCONFDIR}/feedrelay/cameras")
# The page the RTMP server's http block serves (CMakeLists.txt installs it).
feedrelay_full_dir(FEEDRELAY_PAGE_DIR "${FEEDRELAY_DATADIR_REL}/feedrelay/page")
set(FEEDRELAY_BAD_OPTION "${FEEDRELAY_LIBEXECDIR}/feedrelay/name-bad-option")
set(FEEDRELAY_PORT_TAKER "${FEEDRELAY_LIBEXECDIR}/feedrelay/name-port-taker")
if(FEEDRELAY_SYSTEMD_UNITDIR)
  set(unit_dir "${FEEDRELAY_SYSTEMD_UNITDIR}")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

function(feedrelay_install_file template target copy_only)
  if(copy_only)
    configure_file("${template}" "$ENV{DESTDIR}${target}" COPYONLY)
  else()
    configure_file("${template}" "$ENV{DESTDIR}${target}" @ONLY)
  endif()
  if(ARGV3)
    file(CHMOD "$ENV{DESTDIR}${target}" PERMISSIONS ${ARGV3})
  endif()
  message(STATUS "Installing: $ENV{DESTDIR}${target}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay.service.in" "${unit_dir}/feedrelay.service" OFF)
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-rtmp.service.in" "${unit_dir}/feedrelay-rtmp.service" OFF)
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-rtmp.conf" "${FEEDRELAY_RTMP_CONF}" OFF)
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay.default" "${FEEDRELAY_DEFAULTS}" ON)
set(script_mode "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE")
feedrelay_install_file("${FEEDRELAY_DIST}/name-bad-option.in" "${FEEDRELAY_BAD_OPTION}" OFF "${script_mode}")
feedrelay_install_file("${FEEDRELAY_DIST}/name-port-taker.in" "${FEEDRELAY_PORT_TAKER}" OFF "${script_mode}")

# Runs at install time after install-unit.cmake, with its variables and
# functions: the units of the cameras set on the machine (feedrelay@NAME
# and the socket, forward and RTMP server beside it), feedrelay-cameras and
# the generator that gives each forward its camera's address, and the
# cameras' page.
set(FEEDRELAY_CAMERAS_DIR "${FEEDRELAY_SYSCONFDIR}/feedrelay/cameras")
# feedrelay.service's own sandbox, from DynamicUser= to AmbientCapabilities=,
# so that every camera's unit has the same.
file(READ "${FEEDRELAY_DIST}/feedrelay.service.in" relay_unit)
string(REGEX MATCH "DynamicUser=yes\n.*\nAmbientCapabilities=" FEEDRELAY_SANDBOX "${relay_unit}")
if(NOT FEEDRELAY_SANDBOX)
  message(FATAL_ERROR "install-cameras.cmake: no sandbox found in feedrelay.service.in")
endif()

foreach(unit feedrelay@.service feedrelay-camera@.service feedrelay-rtmp@.service feedrelay-push@.service
    feedrelay-page.service)
  feedrelay_install_file("${FEEDRELAY_DIST}/${unit}.in" "${unit_dir}/${unit}" OFF)
endforeach()
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-camera@.socket" "${unit_dir}/feedrelay-camera@.socket" ON)
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-push@.socket" "${unit_dir}/feedrelay-push@.socket" ON)
set(script_mode "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE")
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-cameras.in" "${FEEDRELAY_BINDIR}/feedrelay-cameras" OFF "${script_mode}")
# The generator beside the units' folder: /lib/systemd/system-generators on
# Debian 12, /usr/lib/... on 13.
get_filename_component(systemd_dir "${unit_dir}" DIRECTORY)
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-cameras-generator.in"
  "${systemd_dir}/system-generators/feedrelay-cameras-generator" OFF "${script_mode}")

# Its man page, with the paths of this install, compressed as the others.
feedrelay_full_dir(FEEDRELAY_MANDIR "${FEEDRELAY_MANDIR_REL}")
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-cameras.1.in" "${FEEDRELAY_MANDIR}/man1/feedrelay-cameras.1" OFF)
execute_process(COMMAND gzip -9nf "$ENV{DESTDIR}${FEEDRELAY_MANDIR}/man1/feedrelay-cameras.1" RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "install-cameras.cmake: gzip failed on feedrelay-cameras.1")
endif()
list(REMOVE_ITEM CMAKE_INSTALL_MANIFEST_FILES "${FEEDRELAY_MANDIR}/man1/feedrelay-cameras.1")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${FEEDRELAY_MANDIR}/man1/feedrelay-cameras.1.gz")

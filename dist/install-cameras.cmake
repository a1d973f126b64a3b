# Runs at install time after install-unit.cmake, with its variables and
# functions: the units of the cameras set on the machine (feedrelay@NAME
# and the sockets, forwards and RTMP server beside it) and feedrelay-cameras.
set(FEEDRELAY_CAMERAS_DIR "${FEEDRELAY_SYSCONFDIR}/feedrelay/cameras")
# feedrelay.service's own sandbox, from DynamicUser= to AmbientCapabilities=,
# so that every camera's unit has the same.
file(READ "${FEEDRELAY_DIST}/feedrelay.service.in" relay_unit)
string(REGEX MATCH "DynamicUser=yes\n.*\nAmbientCapabilities=" FEEDRELAY_SANDBOX "${relay_unit}")
if(NOT FEEDRELAY_SANDBOX)
  message(FATAL_ERROR "install-cameras.cmake: no sandbox found in feedrelay.service.in")
endif()

foreach(unit feedrelay@.service feedrelay-camera@.service feedrelay-publish@.service feedrelay-rtmp@.service)
  feedrelay_install_file("${FEEDRELAY_DIST}/${unit}.in" "${unit_dir}/${unit}" OFF)
endforeach()
foreach(unit feedrelay-camera@.socket feedrelay-publish@.socket)
  feedrelay_install_file("${FEEDRELAY_DIST}/${unit}" "${unit_dir}/${unit}" ON)
endforeach()
feedrelay_install_file("${FEEDRELAY_DIST}/feedrelay-cameras.in" "${FEEDRELAY_BINDIR}/feedrelay-cameras" OFF
  "OWNER_READ;OWNER_WRITE;OWNER_EXECUTE;GROUP_READ;GROUP_EXECUTE;WORLD_READ;WORLD_EXECUTE")

# Runs at install time, when the real prefix is known (cpack installs under
# /usr, "cmake --install" under /usr/local by default): writes the unit with
# the installed binary's path.
set(FEEDRELAY_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
configure_file("${FEEDRELAY_UNIT_TEMPLATE}" "$ENV{DESTDIR}${unit_dir}/feedrelay.service" @ONLY)
message(STATUS "Installing: $ENV{DESTDIR}${unit_dir}/feedrelay.service")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_dir}/feedrelay.service")

# Cross build for armhf boards with Debian's cross toolchain
# (crossbuild-essential-armhf), used by scripts/build-small --host arm-linux-gnueabihf.
set(FEEDRELAY_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# Cross build for arm64 boards with Debian's cross toolchain
# (crossbuild-essential-arm64), used by scripts/build-small --host aarch64-linux-gnu.
set(FEEDRELAY_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

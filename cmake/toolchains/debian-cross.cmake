# What a cross build with Debian's cross toolchain for a board needs, once
# the including toolchain file has set FEEDRELAY_CROSS_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FEEDRELAY_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FEEDRELAY_CROSS_TRIPLET}-g++)
set(CMAKE_STRIP ${FEEDRELAY_CROSS_TRIPLET}-strip)
# Libraries and headers of the board come from the toolchain's folder, and
# from the minimal FFmpeg, which pkg-config names with absolute paths (so
# its folder is a root too); programs are the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${FEEDRELAY_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

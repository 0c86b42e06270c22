# Cross build for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu), run under user-mode emulation (qemu-user) with the
# cross libraries as the emulator's sysroot:
#
#   cmake -S . -B build/aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
#   (or: cmake --preset aarch64; make test-aarch64 builds and runs the suite)
#
# GoogleTest is built for the target from Debian's sources (the googletest
# package, /usr/src/googletest), as no aarch64 build of it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ORVEK_CROSS_TRIPLE aarch64-linux-gnu)
set(ORVEK_CROSS_SYSROOT /usr/${ORVEK_CROSS_TRIPLE} CACHE PATH "The target's libraries, also the emulator's sysroot")

set(CMAKE_C_COMPILER ${ORVEK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEK_CROSS_TRIPLE}-g++)

# Target libraries and headers come only from the cross tree; programs (cmake,
# bash, the emulator) from the build machine. Headers of header-only
# dependencies that have no cross copy (stb_sprintf.h) are found by their own
# absolute paths.
set(CMAKE_FIND_ROOT_PATH ${ORVEK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and gtest_discover_tests run the target's programs through this.
find_program(ORVEK_QEMU_AARCH64 qemu-aarch64)
if(ORVEK_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEK_QEMU_AARCH64} -L ${ORVEK_CROSS_SYSROOT})
endif()

set(ORVEK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")
# stb_sprintf.h is architecture-independent and installed for the build machine only.
set(ORVEK_STB_INCLUDE_DIR /usr/include/stb CACHE PATH "Directory holding stb_sprintf.h")
# So is xxhash.h (only that header is copied into the build tree).
set(ORVEK_XXHASH_INCLUDE_DIR /usr/include CACHE PATH "Directory holding xxhash.h")

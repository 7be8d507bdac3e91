# What the Linux cross builds share (s390x, PowerPC, AArch64): Debian's cross
# compilers, and qemu-user as the emulator that runs the test programs with the
# target's own dynamic loader and libraries from /usr/TRIPLET. The toolchain
# file that includes this sets CMAKE_SYSTEM_PROCESSOR, CROSS_TRIPLET and
# QEMU_ARCH. The build type and its flags are the native release build's.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER   ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and gtest_discover_tests start the test programs through this, and
# the tests start quarnel through it too (QUARNEL_EMULATOR, tests/CMakeLists.txt).
find_program(QEMU_EXECUTABLE qemu-${QEMU_ARCH} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_EXECUTABLE} -L /usr/${CROSS_TRIPLET})

# Cross build for 64-bit big-endian IBM Z (s390x) Linux with Debian's
# g++-s390x-linux-gnu; the test programs run under qemu-s390x. Used by the
# s390x preset.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CROSS_TRIPLET s390x-linux-gnu)
set(QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

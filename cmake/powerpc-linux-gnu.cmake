# Cross build for 32-bit big-endian PowerPC Linux with Debian's
# g++-powerpc-linux-gnu; the test programs run under qemu-ppc. Used by the ppc
# preset.
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CROSS_TRIPLET powerpc-linux-gnu)
set(QEMU_ARCH ppc)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

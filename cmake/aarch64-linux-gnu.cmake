# Cross build for 64-bit ARM (AArch64) Linux with Debian's
# g++-aarch64-linux-gnu; the test programs run under qemu-aarch64. Used by the
# aarch64 preset.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLET aarch64-linux-gnu)
set(QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

# Cross build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686);
# the test programs run under Wine in a 32-bit prefix. Used by the win32 preset.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MINGW_TRIPLET i686-w64-mingw32)
set(WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# What the Windows cross builds share, with Debian's MinGW-w64; included by
# cmake/i686-w64-mingw32.cmake and cmake/x86_64-w64-mingw32.cmake after they
# set MINGW_TRIPLET and WINE_ARCH. The test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

# Debian ships two variants: -posix (std::thread and std::mutex through
# winpthreads, which GoogleTest needs) and -win32 (no <mutex> in GCC 12). The
# unsuffixed name points to -win32 by default, so name the variant.
set(MINGW_THREAD_MODEL posix CACHE STRING "MinGW thread model variant: posix or win32")

# try_compile() projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_THREAD_MODEL WINEPREFIX_DIR)

set(CMAKE_C_COMPILER   ${MINGW_TRIPLET}-gcc-${MINGW_THREAD_MODEL})
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-${MINGW_THREAD_MODEL})
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes linked in: the programs and the plug-in import only
# system DLLs, never libgcc_s_*, libstdc++-6 or libwinpthread-1. No link time
# in the PE header or the export table, so a rebuild gives the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")

# Wine runs the test programs (add_test with a target, gtest_discover_tests)
# through wine-run.sh, in a prefix of the build's own width. The prefix is a
# throw-away one inside the build tree unless -DWINEPREFIX_DIR=... or
# WINEPREFIX at the first configure says else.
if(WINE_ARCH STREQUAL "win64")
  # Debian's wine64 package puts its loader here, off the PATH.
  find_program(WINE_EXECUTABLE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
  find_program(WINE_EXECUTABLE NAMES wine64 REQUIRED)
else()
  find_program(WINE_EXECUTABLE NAMES wine wine-stable REQUIRED)
endif()
if(NOT DEFINED WINEPREFIX_DIR)
  if(DEFINED ENV{WINEPREFIX})
    set(WINEPREFIX_DIR "$ENV{WINEPREFIX}")
  else()
    set(WINEPREFIX_DIR "${CMAKE_BINARY_DIR}/wineprefix")
  endif()
endif()
set(WINEPREFIX_DIR "${WINEPREFIX_DIR}" CACHE PATH "Wine prefix used to run test programs")
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${WINEPREFIX_DIR} WINEARCH=${WINE_ARCH} WINE=${WINE_EXECUTABLE}
    /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

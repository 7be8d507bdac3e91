#!/bin/sh
# Runs one Windows program under Wine, headless and quiet: the emulator of the
# Windows builds (cmake/mingw-w64.cmake passes WINEPREFIX, WINEARCH and WINE).
# Usage: wine-run.sh PROGRAM.exe [ARGUMENTS...]
set -eu
: "${WINEPREFIX:?WINEPREFIX must be set}"
: "${WINEARCH:?WINEARCH must be set: win32 or win64, the build's width}"
export WINEPREFIX WINEARCH   # a prefix is made for one width and keeps it
WINE="${WINE:-wine}"
export WINEDEBUG="${WINEDEBUG:--all}"                   # no fixme:/err: noise on stderr
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"  # never offer Mono/Gecko
unset DISPLAY WAYLAND_DISPLAY                           # no X: no dialogs, same as CI
export LC_ALL=C.UTF-8                                   # one ANSI code page for every run: 1252

# The first Wine process starts wineserver and Wine's services (services.exe,
# winedevice.exe, ...) and they inherit its stdout/stderr. Anything that reads
# our output to EOF (CTest, execute_process, $(...)) then waits ~2.5 s after
# every run until they exit, and forever if the server is persistent. So bring
# them up here, detached from our output; this costs ~0.1 s when already up.
# Set WINE_RUN_WARM=1 to skip it when the caller started them itself:
#   wineserver -p; wine wineboot >/dev/null 2>&1 </dev/null   ... wineserver -k
if [ "${WINE_RUN_WARM:-0}" != 1 ]; then
    "$WINE" wineboot </dev/null >/dev/null 2>&1 || true
fi
exec "$WINE" "$@"

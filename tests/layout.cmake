# Checks what the kit lays out: MODE=install runs cmake --install --strip into
# a fresh prefix, MODE=package runs cpack -G ZIP and lists the archive. Either
# way the files must be exactly EXPECTED (a list of relative paths), nothing
# more.
# cmake -DMODE=... -DBUILD=... -DWORK=... -DEXPECTED=a;b -DCPACK=... -P layout.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

if(MODE STREQUAL "install")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${WORK}" --strip
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status}):\n${log}")
  endif()
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${WORK}" "${WORK}/*")
elseif(MODE STREQUAL "package")
  execute_process(COMMAND "${CPACK}" -G ZIP -B "${WORK}"
                  WORKING_DIRECTORY "${BUILD}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  file(GLOB archives "${WORK}/*.zip")
  list(LENGTH archives count)
  if(NOT status EQUAL 0 OR NOT count EQUAL 1)
    message(FATAL_ERROR "cpack -G ZIP failed (${status}, ${count} archives):\n${log}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${archives}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE listing)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list ${archives}")
  endif()
  string(REGEX REPLACE "\n$" "" listing "${listing}")
  string(REPLACE "\n" ";" found "${listing}")
  list(FILTER found EXCLUDE REGEX "/$")  # directory entries
else()
  message(FATAL_ERROR "MODE must be install or package")
endif()

list(SORT found)
list(SORT EXPECTED)
if(NOT found STREQUAL EXPECTED)
  message(FATAL_ERROR "expected: ${EXPECTED}\nfound:    ${found}")
endif()
message("${MODE}: ${found}")

# The Windows build's Shift_JIS copies of the HSP files follow their source:
# a copy of the source tree (SOURCE, without build/ and .git) is configured
# with the build's toolchain and generator, one HSP file of the copy is
# changed, and the build's own check (the step every build runs first) must
# write the changed file's copy again.
# cmake -DSOURCE=... -DWORK=... -DTOOLCHAIN=... -DGENERATOR=... -P hsp_text_fresh.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")
file(GLOB top RELATIVE "${SOURCE}" "${SOURCE}/*")
foreach(entry IN LISTS top)
  if(NOT entry MATCHES "^(build|\\.git)$")
    file(COPY "${SOURCE}/${entry}" DESTINATION "${WORK}/src")
  endif()
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${WORK}/src" -B "${WORK}/build" -G "${GENERATOR}"
                        "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DQUARNEL_TESTS=OFF
                        "-DWINEPREFIX_DIR=${WORK}/wineprefix"
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the copy does not configure:\n${log}")
endif()
set(file hsp/sample/blowfish_sample.hsp)
file(APPEND "${WORK}/src/${file}" ";\tchanged after the configure\n")
if(GENERATOR MATCHES "Makefiles")
  set(check cmake_check_build_system)
else()
  set(check build.ninja)
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/build" --target ${check}
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the copy's build check failed:\n${log}")
endif()
execute_process(COMMAND iconv -f CP932 -t UTF-8 INPUT_FILE "${WORK}/build/${file}"
                OUTPUT_VARIABLE copy RESULT_VARIABLE status)
string(REPLACE "\r\n" "\n" copy "${copy}")
file(READ "${WORK}/src/${file}" text)
if(NOT status EQUAL 0 OR NOT copy STREQUAL text)
  message(FATAL_ERROR "the build's ${file} is not the changed source in Shift_JIS: "
                      "a change to an HSP file does not make the build write its copy again")
endif()
message("the changed ${file} was written again in Shift_JIS")

# Checks what the kit lays out: MODE=install runs cmake --install --strip into
# a fresh prefix; MODE=package runs cpack -G ZIP and lists the archive (the
# Windows release file). Either way the files must be exactly EXPECTED (a list
# of relative paths), nothing more.
# With SAMPLE_CC, the sample host is then built from the laid-out files alone
# (their header and their sample, nothing of the source tree), as C89 and
# C99, the header is compiled alone as C++98 by SAMPLE_CXX, and the sample
# runs (through EMULATOR, if given) against the laid-out plug-in; its cipher
# text must be the laid-out tool's for the same password and text.
# cmake -DMODE=... -DBUILD=... -DWORK=... -DEXPECTED=a;b -DCPACK=...
#       [-DSAMPLE_CC=... -DSAMPLE_FLAGS="..." -DSAMPLE_CXX=... -DEXE_SUFFIX=.exe -DEMULATOR=a|b]
#       -P layout.cmake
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

# The archive unpacked into DIR, once for every check that reads it.
function(unpack_archive dir)
  if(EXISTS "${dir}/.unpacked")
    return()
  endif()
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${archives}" WORKING_DIRECTORY "${dir}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${archives}")
  endif()
  file(TOUCH "${dir}/.unpacked")
endfunction()

# The HSP files, as they were laid out: with
# TEXT_ENCODING CP932 (Windows), the source in Shift_JIS with CR LF on every
# line, as HSP for Windows reads it; with UTF-8, the source's bytes.
# TEXT_FILES is a list of LAID-OUT-PATH=SOURCE-FILE.
if(DEFINED TEXT_FILES)
  set(text_top "${WORK}")
  if(MODE STREQUAL "package")
    set(text_top "${WORK}/unpacked")
    unpack_archive("${text_top}")
  endif()
  foreach(pair IN LISTS TEXT_FILES)
    string(REGEX REPLACE "=.*" "" laid "${pair}")
    string(REGEX REPLACE "^[^=]*=" "" source "${pair}")
    set(laid_file "${text_top}/${laid}")
    if(MODE STREQUAL "install" AND NOT TEXT_ENCODING STREQUAL "CP932" AND laid MATCHES "blowfish\\.as$")
      # The installed header names the plug-in of this install, which is there.
      set(plugin "${WORK}/lib/quarnel/blowfish.hpi")
      if(NOT EXISTS "${plugin}")
        message(FATAL_ERROR "${plugin}, which the installed header names, is missing")
      endif()
      file(READ "${source}" text)
      string(REPLACE "#define global BLOWFISH_HPI \"/usr/lib/quarnel/blowfish.hpi\""
                     "#define global BLOWFISH_HPI \"${plugin}\"" text "${text}")
      set(source "${WORK}/expected_header.as")
      file(WRITE "${source}" "${text}")
    endif()
    if(TEXT_ENCODING STREQUAL "CP932")
      execute_process(COMMAND iconv -f CP932 -t UTF-8 INPUT_FILE "${laid_file}"
                      OUTPUT_FILE "${WORK}/decoded.txt" RESULT_VARIABLE status ERROR_VARIABLE error)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${laid} is not Shift_JIS (code page 932): ${error}")
      endif()
      # Every byte as two hex digits and a space: no CR or LF but in pairs.
      file(READ "${laid_file}" hex HEX)
      string(REGEX REPLACE "(..)" "\\1 " hex "${hex}")
      set(hex " ${hex}")
      string(REPLACE "0d 0a " "" hex "${hex}")
      if(hex MATCHES " 0[ad] ")
        message(FATAL_ERROR "${laid} has a line that does not end in CR LF")
      endif()
      set(laid_file "${WORK}/decoded.txt")
      set(compare --ignore-eol)
    else()
      set(compare "")
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files ${compare} "${laid_file}" "${source}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${laid} is not ${source} in ${TEXT_ENCODING}")
    endif()
  endforeach()
  message("${MODE}: in ${TEXT_ENCODING}: ${TEXT_FILES}")
endif()

if(NOT DEFINED SAMPLE_CC)
  return()
endif()
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
separate_arguments(SAMPLE_FLAGS UNIX_COMMAND "${SAMPLE_FLAGS}")
if(MODE STREQUAL "install")
  set(top "${WORK}")
  set(include "${top}/include/quarnel")
  set(sample "${top}/share/doc/quarnel/examples/sample_host.c")
  set(plugin_dir "${top}/lib/quarnel")
  set(tool "${top}/bin/quarnel")
else()
  set(top "${WORK}/unpacked")
  unpack_archive("${top}")
  set(include "${top}/include")
  set(sample "${top}/examples/sample_host.c")
  set(plugin_dir "${top}")
  set(tool "${top}/quarnel${EXE_SUFFIX}")
endif()

foreach(std c89 c99)
  execute_process(COMMAND "${SAMPLE_CC}" ${SAMPLE_FLAGS} -std=${std} -pedantic -Wall -Wextra -Werror "-I${include}"
                          "${sample}" -o "${WORK}/sample_${std}${EXE_SUFFIX}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the sample host does not build as ${std} from ${include}:\n${log}")
  endif()
endforeach()
execute_process(COMMAND "${SAMPLE_CXX}" -x c++ -std=c++98 -pedantic -Wall -Wextra -Werror -fsyntax-only
                        "${include}/hsp_blowfish.h"
                RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "hsp_blowfish.h does not compile alone as C++98:\n${log}")
endif()

execute_process(COMMAND ${EMULATOR} "${WORK}/sample_c89${EXE_SUFFIX}" ./blowfish.hpi
                WORKING_DIRECTORY "${plugin_dir}"
                RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT status EQUAL 0 OR NOT said MATCHES "round trip OK")
  message(FATAL_ERROR "the sample host failed (${status}):\n${said}")
endif()
# The text and the password of the sample, through the laid-out tool.
file(WRITE "${WORK}/text" "hello, host")
execute_process(COMMAND ${EMULATOR} "${tool}" -p "my secret"
                INPUT_FILE "${WORK}/text" OUTPUT_FILE "${WORK}/text.bf" RESULT_VARIABLE status)
file(READ "${WORK}/text.bf" hex HEX)
string(REGEX REPLACE "(..)" " \\1" hex "${hex}")
if(NOT status EQUAL 0 OR NOT said MATCHES ":${hex}\n")
  message(FATAL_ERROR "the sample's cipher text is not the tool's (${status}):${hex}\n${said}")
endif()
message("sample host: ${said}")

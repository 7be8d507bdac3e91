# Checks that the assembly kernels keep a -fcf-protection build marked for
# control-flow enforcement (indirect-branch tracking and shadow stacks):
# - each kernel in KERNELS, assembled by CC with -fcf-protection (-m32 for
#   i386 on a 64-bit compiler), carries the note "x86 feature: IBT, SHSTK"
#   (readelf -n), and each function it defines starts with ENDBR64/ENDBR32;
# - linked alone into a shared object with -z cet-report=warning, it draws no
#   report and the object keeps the marking;
# - a program of a C file built with -fcf-protection and the kernel of the
#   build (NATIVE), linked with -z cet-report=warning, draws a report naming
#   only the system's own files (the C library's start files on a system that
#   does not mark them), never a file of the kit.
# cmake -DCC=... -DSOURCE_DIR=... -DWORK=... -DKERNELS=x86_64;i386 -DNATIVE=x86_64
#       -DREADELF=... -DOBJDUMP=... -DNM=... -P cet_kernels.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(failures "")
macro(fail message)
  string(APPEND failures "${message}\n")
endmacro()

function(run out)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${text}${err}")
  endif()
  set(${out} "${text}${err}" PARENT_SCOPE)
endfunction()

foreach(kernel IN LISTS KERNELS)
  set(width "")
  set(endbr endbr64)
  if(kernel STREQUAL "i386")
    set(endbr endbr32)
    if(NOT NATIVE STREQUAL "i386")
      set(width -m32)
    endif()
  endif()
  set(object "${WORK}/bf_lanes_${kernel}.o")
  run(log "${CC}" ${width} -fcf-protection -c "${SOURCE_DIR}/cipher/bf_lanes_${kernel}.S" -o "${object}")

  run(notes "${READELF}" -n "${object}")
  if(NOT notes MATCHES "x86 feature: IBT, SHSTK")
    fail("bf_lanes_${kernel}.S: no IBT and SHSTK property note:\n${notes}")
  endif()

  # Every function the kernel defines, and its first instruction.
  run(symbols "${NM}" --defined-only "${object}")
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_0-9]+" entries "${symbols}")
  list(TRANSFORM entries REPLACE "^.* T " "" OUTPUT_VARIABLE functions)
  if(functions STREQUAL "")
    fail("bf_lanes_${kernel}.S defines no function")
  endif()
  run(code "${OBJDUMP}" -d --no-show-raw-insn "${object}")
  foreach(name IN LISTS functions)
    if(NOT code MATCHES "<${name}>:\n +[0-9a-f]+:[ \t]+${endbr}\n")
      fail("${name} does not start with ${endbr}")
    endif()
  endforeach()

  # Alone in a shared object: nothing to report, the marking kept.
  run(report "${CC}" ${width} -nostdlib -shared -Wl,-z,cet-report=warning "${object}"
      -o "${WORK}/bf_lanes_${kernel}.so")
  if(report MATCHES "missing")
    fail("bf_lanes_${kernel}.S linked alone: ${report}")
  endif()
  run(notes "${READELF}" -n "${WORK}/bf_lanes_${kernel}.so")
  if(NOT notes MATCHES "x86 feature: IBT, SHSTK")
    fail("bf_lanes_${kernel}.so lost the IBT and SHSTK marking")
  endif()
  string(REPLACE ";" ", " functions "${functions}")
  message("bf_lanes_${kernel}.S: the IBT and SHSTK note; ${endbr} first in ${functions}")
endforeach()

# A program with the build's own kernel; the report may name the system's
# start files alone.
if(NATIVE)
  file(WRITE "${WORK}/main.c" "extern void bf_${NATIVE}_encipher(void);\n"
             "void (*volatile kernel)(void) = bf_${NATIVE}_encipher;\n"
             "int main(void) { return kernel == 0; }\n")
  run(log "${CC}" -fcf-protection -c "${WORK}/main.c" -o "${WORK}/main.o")
  run(report "${CC}" -fcf-protection "${WORK}/main.o" "${WORK}/bf_lanes_${NATIVE}.o"
      -Wl,-z,cet-report=warning -o "${WORK}/program")
  string(REPLACE "\n" ";" lines "${report}")
  foreach(line IN LISTS lines)
    if(line MATCHES "warning: missing")
      if(line MATCHES "${WORK}|bf_lanes|main\\.o")
        fail("the report names a file of the kit: ${line}")
      else()
        message("system file: ${line}")
      endif()
    elseif(NOT line STREQUAL "")
      fail("unexpected linker output: ${line}")
    endif()
  endforeach()
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()

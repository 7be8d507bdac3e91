# Renders the man page with every groff warning on and fails on any output.
# Skipped (the message below) where groff is not installed.
# cmake -DPAGE=docs/quarnel.1 -P man_page.cmake
find_program(GROFF groff)
if(NOT GROFF)
  message("SKIP: groff not found")
  return()
endif()
execute_process(COMMAND "${GROFF}" -man -ww -z "${PAGE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "groff -man -ww -z ${PAGE} (${status}):\n${out}")
endif()

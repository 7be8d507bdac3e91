# Renders the man page with every groff warning on and fails on any output,
# and checks that its title line names the build's VERSION. Skipped (the
# message below) where groff is not installed.
# cmake -DPAGE=docs/quarnel.1 -DVERSION=1.2.3 -P man_page.cmake
file(STRINGS "${PAGE}" title REGEX "^\\.TH " LIMIT_COUNT 1)
if(NOT title MATCHES "\"quarnel ${VERSION}\"")
  message(FATAL_ERROR "the man page's title line is not of version ${VERSION}: ${title}")
endif()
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

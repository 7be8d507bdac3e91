# CPack post-build script of the Windows archive: makes the zip again from the
# staged files so that one commit always gives the same bytes, whoever builds
# it, wherever and whenever. CPack's own zip carries each file's times and
# owner; this one has every entry at the release's time (SOURCE_DATE_EPOCH, or
# else the date of debian/changelog's newest entry), mode 644 or 755 whatever the
# umask, no owner or extended times (zip -X), the names sorted, and no
# directory entries. The programs are stripped here rather than by CPack:
# strip writes the time of the run into the PE header unless SOURCE_DATE_EPOCH
# says otherwise, and 0 keeps the header as the link left it, with no time.
find_program(ZIP zip)
find_program(TOUCH touch)
if(NOT ZIP OR NOT TOUCH)
  message(FATAL_ERROR "the release archive needs zip and GNU touch (Debian: zip coreutils)")
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  # The date of the newest entry of debian/changelog, the release's own date,
  # which a source export carries as a checkout does; never the date of a
  # repository the source happens to sit in.
  set(changelog "${CPACK_QUARNEL_SOURCE_DIR}/debian/changelog")
  set(trailer "")
  if(EXISTS "${changelog}")
    file(STRINGS "${changelog}" trailer REGEX "^ -- .*>  " LIMIT_COUNT 1)
  endif()
  string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
  set(status 1)
  if(NOT date STREQUAL "")
    execute_process(COMMAND date -u -d "${date}" +%s RESULT_VARIABLE status OUTPUT_VARIABLE epoch
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no date for the archive's entries: ${changelog} has no readable "
                        "entry date, and SOURCE_DATE_EPOCH is not set")
  endif()
endif()
# A zip holds local DOS times from 1980 on; they are written here in UTC.
if(NOT epoch MATCHES "^[0-9]+$" OR epoch LESS 315532800)
  set(epoch 315532800)
endif()

set(stage "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE names LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/*")
list(SORT names)
foreach(name IN LISTS names)
  if(name MATCHES "\\.(exe|hpi)$")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                            "${CPACK_QUARNEL_STRIP}" "${stage}/${name}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cannot strip ${name}")
    endif()
    file(CHMOD "${stage}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${stage}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  execute_process(COMMAND "${TOUCH}" -h -d "@${epoch}" "${stage}/${name}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot set the time of ${name}")
  endif()
endforeach()

foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE "${archive}")  # zip would otherwise update it
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C
                          "${ZIP}" -q -X -D -9 "${archive}" ${names}
                  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "zip failed (${status}) for ${archive}")
  endif()
endforeach()

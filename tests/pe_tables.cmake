# Reads the tables of the Windows files with objdump and nm:
# - the plug-in's export table names the module blowfish.hpi and lists exactly
#   EXPORTS, and its entry point is the ENTRY export;
# - the plug-in needs no C runtime start-up: no TLS directory, an empty
#   constructor list and no pseudo-relocations;
# - every file in FILES imports only DLLs of Windows itself, has no link time
#   in its header, and carries a version resource with VERSION, COPYRIGHT, its
#   own file name and the description given for it in DESCRIPTIONS.
# - the program (PROGRAM) is marked Terminal Server aware and carries the
#   application manifest MANIFEST, byte for byte, as its resource 1 of type
#   RT_MANIFEST (24); the manifest asks for no elevation (asInvoker), names
#   Windows 7, 8, 8.1 and 10/11 as supported, is long-path aware, and sets
#   no active code page (a -p password is keyed in the ANSI code page).
# POINTER_SIZE is the build's, 4 or 8.
# cmake -DOBJDUMP=... -DNM=... -DPLUGIN=... -DFILES=a;b -DDESCRIPTIONS=a;b
#       -DEXPORTS=a;b -DENTRY=... -DPOINTER_SIZE=... -DVERSION=1.2.3
#       -DCOPYRIGHT=... -DPROGRAM=... -DMANIFEST=... -P pe_tables.cmake
cmake_minimum_required(VERSION 3.25)

# KERNEL32 and the C runtime (the classic msvcrt or the universal CRT).
set(system_dlls kernel32.dll msvcrt.dll ucrtbase.dll)
set(system_dll_pattern "^api-ms-win-crt-[a-z0-9-]+\\.dll$")

set(failures "")
macro(fail message)
  string(APPEND failures "${message}\n")
endmacro()

function(read_lines out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}): ${err}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---- The plug-in's exports and entry point ----
read_lines(dump "${OBJDUMP}" -p "${PLUGIN}")
set(module "")
set(entry "")
set(tls "")
set(names "")
set(name_indices "")
set(section "")
foreach(line IN LISTS dump)
  if(line MATCHES "^Name[ \t]+[0-9a-fA-F]+ (.+)$")
    set(module "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^AddressOfEntryPoint[ \t]+([0-9a-fA-F]+)$")
    set(entry "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Entry 9 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Thread Storage Directory")
    math(EXPR tls "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")
  elseif(line MATCHES "^Export Address Table -- Ordinal Base")
    set(section addresses)
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(section names)
  elseif(line STREQUAL "")
    set(section "")
  elseif(section STREQUAL "addresses" AND line MATCHES "^[ \t]*\\[ *([0-9]+)\\] \\+base\\[ *[0-9]+\\] +([0-9a-fA-F]+) Export RVA")
    set(rva_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  elseif(section STREQUAL "names" AND line MATCHES "^[ \t]*\\[ *([0-9]+)\\] (.+)$")
    list(APPEND names "${CMAKE_MATCH_2}")
    list(APPEND name_indices "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(NOT module STREQUAL "blowfish.hpi")
  fail("module name is '${module}', not blowfish.hpi")
endif()
set(sorted_names ${names})
list(SORT sorted_names)
set(expected ${EXPORTS})
list(SORT expected)
if(NOT sorted_names STREQUAL expected)
  fail("exports are '${sorted_names}', not '${expected}'")
endif()
list(FIND names "${ENTRY}" at)
if(at GREATER -1)
  list(GET name_indices ${at} index)
  set(libmain "${rva_${index}}")
  math(EXPR entry_value "0x${entry}")
  math(EXPR libmain_value "0x${libmain}")
  if(NOT entry_value EQUAL libmain_value)
    fail("entry point ${entry} is not ${ENTRY} at ${libmain}")
  endif()
endif()
if(NOT tls STREQUAL "0")
  fail("the plug-in has a TLS directory")
endif()

# The constructor list is its -1 head and 0 tail alone when nothing is in it.
read_lines(symbols "${NM}" "${PLUGIN}")
foreach(line IN LISTS symbols)
  if(line MATCHES "^([0-9a-fA-F]+) [A-Za-z] (___CTOR_LIST__|___DTOR_LIST__|__rt_psrelocs_size)$")
    set(sym_${CMAKE_MATCH_2} "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(DEFINED sym____CTOR_LIST__ AND DEFINED sym____DTOR_LIST__ AND DEFINED sym___rt_psrelocs_size)
  math(EXPR ctor_bytes "0x${sym____DTOR_LIST__} - 0x${sym____CTOR_LIST__}")
  math(EXPR empty_list "2 * ${POINTER_SIZE}")
  if(NOT ctor_bytes EQUAL empty_list)
    fail("the plug-in's constructor list is not empty (${ctor_bytes} bytes)")
  endif()
  math(EXPR psrelocs "0x${sym___rt_psrelocs_size}")
  if(NOT psrelocs EQUAL 0)
    fail("the plug-in needs ${psrelocs} bytes of pseudo-relocations")
  endif()
else()
  fail("no symbols for the constructor list or the pseudo-relocations in ${PLUGIN}")
endif()

# UTF-16LE of an ASCII string, in the lower-case hex of file(READ ... HEX).
function(utf16_hex out text)
  set(hex "")
  string(LENGTH "${text}" n)
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(SUBSTRING "${text}" ${i} 1 c)
      string(HEX "${c}" h)
      string(APPEND hex "${h}00")
    endforeach()
  endif()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# A little-endian 32-bit word from two 16-bit halves, as hex.
function(le32_hex out high low)
  math(EXPR word "(${high} << 16) | ${low}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" word "${word}")
  string(LENGTH "${word}" n)
  while(n LESS 8)
    string(PREPEND word "0")
    math(EXPR n "${n} + 1")
  endwhile()
  string(TOLOWER "${word}" word)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" word "${word}")
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" version_ok "${VERSION}")
if(NOT version_ok)
  message(FATAL_ERROR "VERSION must be MAJOR.MINOR.PATCH, not '${VERSION}'")
endif()
le32_hex(version_ms ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
le32_hex(version_ls ${CMAKE_MATCH_3} 0)
# VS_FIXEDFILEINFO: its signature and structure version, then the file and the
# product version, each as two words.
set(fixed_info "bd04effe00000100${version_ms}${version_ls}${version_ms}${version_ls}")

# ---- Imports, link time and version resource of every file ----
list(LENGTH FILES file_count)
list(LENGTH DESCRIPTIONS description_count)
if(NOT file_count EQUAL description_count)
  message(FATAL_ERROR "FILES and DESCRIPTIONS differ in length")
endif()
set(file_index 0)
foreach(file IN LISTS FILES)
  list(GET DESCRIPTIONS ${file_index} description)
  math(EXPR file_index "${file_index} + 1")
  get_filename_component(name "${file}" NAME)

  # TimeDateStamp, 8 bytes into the header found at e_lfanew (offset 0x3c).
  file(READ "${file}" lfanew OFFSET 60 LIMIT 4 HEX)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" lfanew "${lfanew}")
  math(EXPR stamp_at "0x${lfanew} + 8")
  file(READ "${file}" stamp OFFSET ${stamp_at} LIMIT 4 HEX)
  if(NOT stamp STREQUAL "00000000")
    fail("${name} has a link time in its header (${stamp})")
  endif()

  # The resource section as one hex string; each dump line is an address,
  # four groups of 8 hex digits and the characters.
  read_lines(dump "${OBJDUMP}" -s -j .rsrc "${file}")
  set(rsrc "")
  foreach(line IN LISTS dump)
    if(line MATCHES "^ [0-9a-f]+ ([0-9a-f ]+)  ")
      string(REGEX REPLACE "^ [0-9a-f]+ " "" groups "${line}")
      string(SUBSTRING "${groups}" 0 35 groups)
      string(REPLACE " " "" groups "${groups}")
      string(APPEND rsrc "${groups}")
    endif()
  endforeach()
  string(FIND "${rsrc}" "${fixed_info}" at)
  if(at EQUAL -1)
    fail("${name} has no version resource of version ${VERSION}")
  endif()
  # Each string is its key, a zero, padding to a 4-byte boundary and its value.
  foreach(pair "FileVersion=${VERSION}" "ProductVersion=${VERSION}"
               "FileDescription=${description}" "OriginalFilename=${name}"
               "ProductName=quarnel" "LegalCopyright=${COPYRIGHT}")
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} key)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${pair}" ${eq} -1 value)
    utf16_hex(key_hex "${key}")
    utf16_hex(value_hex "${value}")
    if(NOT rsrc MATCHES "${key_hex}0000(0000)?${value_hex}0000")
      fail("${name}'s version resource lacks ${key} '${value}'")
    endif()
  endforeach()

  read_lines(dump "${OBJDUMP}" -p "${file}")
  set(dlls "")
  foreach(line IN LISTS dump)
    if(line MATCHES "DLL Name: (.+)$")
      string(TOLOWER "${CMAKE_MATCH_1}" dll)
      list(APPEND dlls "${dll}")
      if(NOT dll IN_LIST system_dlls AND NOT dll MATCHES "${system_dll_pattern}")
        fail("${file} imports ${dll}")
      endif()
    endif()
  endforeach()
  if(file STREQUAL PROGRAM)
    if(NOT dump MATCHES "TERMINAL_SERVICE_AWARE")
      fail("${name} is not marked Terminal Server aware")
    endif()
    # The resource directory: type 24 with the name 1 right under it.
    read_lines(resources "${OBJDUMP}" -p "${file}")
    string(REPLACE ";" "\n" resources "${resources}")
    if(NOT resources MATCHES "Entry: ID: 0x000018, Value: 0x[0-9a-f]+\n[^\n]*Name Table[^\n]*\n[^\n]*Entry: ID: 0x000001,")
      fail("${name} has no resource 1 of type RT_MANIFEST")
    endif()
    file(READ "${MANIFEST}" manifest_hex HEX)
    string(FIND "${rsrc}" "${manifest_hex}" at)
    if(at EQUAL -1)
      fail("${name} does not carry ${MANIFEST}")
    endif()
    file(READ "${MANIFEST}" manifest)
    foreach(needed "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"
                   "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>"
                   "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>"
                   "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>"
                   "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"
                   "<ws2:longPathAware>true</ws2:longPathAware>")
      string(FIND "${manifest}" "${needed}" at)
      if(at EQUAL -1)
        fail("the manifest lacks ${needed}")
      endif()
    endforeach()
    if(manifest MATCHES "<[A-Za-z0-9]*:?activeCodePage")
      fail("the manifest sets an active code page")
    endif()
    message("${name}: Terminal Server aware; manifest ${MANIFEST}")
  endif()
  message("${name} imports: ${dlls}; version resource ${VERSION}, '${description}'")
endforeach()

message("blowfish.hpi module name: ${module}; entry point ${entry}; exports: ${names}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()

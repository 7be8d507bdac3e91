# Enciphers INPUT with quarnel, deciphers the result and shows the round trip.
# cmake -DQUARNEL=... -DINPUT=... -DWORK=... -P demo.cmake
set(password "correct horse battery staple")
file(MAKE_DIRECTORY "${WORK}")
set(cipher "${WORK}/sample.bf")
set(plain "${WORK}/sample.out")

execute_process(COMMAND "${QUARNEL}" -p "${password}" -f "${INPUT}" -o "${cipher}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quarnel failed to encipher: ${status}")
endif()
execute_process(COMMAND "${QUARNEL}" -d -p "${password}" -f "${cipher}" -o "${plain}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "quarnel failed to decipher: ${status}")
endif()

file(SIZE "${INPUT}" in_size)
file(SIZE "${cipher}" cipher_size)
file(READ "${INPUT}" original HEX)
file(READ "${plain}" restored HEX)
file(READ "${cipher}" head HEX LIMIT 16)
string(LENGTH "${original}" hex_length)
string(SUBSTRING "${restored}" 0 ${hex_length} restored_prefix)
string(SUBSTRING "${restored}" ${hex_length} -1 padding)
if(NOT restored_prefix STREQUAL original OR NOT padding MATCHES "^0*$")
  message(FATAL_ERROR "round trip differs: compare ${INPUT} with ${plain}")
endif()
message("enciphered ${INPUT} (${in_size} bytes) to ${cipher} (${cipher_size} bytes), starting ${head}")
message("deciphered it back to ${plain}: round trip OK")

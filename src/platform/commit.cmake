# Writes OUT with the seven-digit short revision of SOURCE_DIR ("0000000" outside a git tree).
execute_process(
  COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000")
endif()
string(SUBSTRING "${commit}" 0 7 commit)
set(text "#pragma once\n#define OSTRAND_COMMIT \"${commit}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")

# Runs one golden script with pldsql on a fresh folder, from the file and through standard
# input, and compares the output with the .out beside it. The folder's path prints as $DB/, so
# the expected text does not depend on it. The work folder is the working folder, where
# relative transfer files land. The expected exit status sits in the script's first
# line as "-- exit N" (0 without it).
function(run_pldsql out status input)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/db)
  set(arguments --no-timing --now "2026-01-02 03:04:05" --private-dir ${WORK} ${WORK}/db)
  if(input)
    execute_process(COMMAND ${PLDSQL} ${arguments} INPUT_FILE ${input} WORKING_DIRECTORY ${WORK}
      OUTPUT_VARIABLE actual ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
  else()
    execute_process(COMMAND ${PLDSQL} ${arguments} ${SCRIPT} WORKING_DIRECTORY ${WORK}
      OUTPUT_VARIABLE actual ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
  endif()
  string(REPLACE "${WORK}/db/" "$DB/" actual "${actual}")
  set(${out} "${actual}" PARENT_SCOPE)
  set(${status} "${result}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

string(REGEX REPLACE "\\.sql$" ".out" expected_file ${SCRIPT})
file(READ ${expected_file} expected)
file(STRINGS ${SCRIPT} first_line LIMIT_COUNT 1)
set(expected_status 0)
if(first_line MATCHES "^-- exit ([0-9]+)")
  set(expected_status ${CMAKE_MATCH_1})
endif()

foreach(input "" ${SCRIPT})
  run_pldsql(actual status "${input}")
  if(NOT actual STREQUAL expected)
    file(WRITE ${WORK}/actual.out "${actual}")
    message(FATAL_ERROR "${SCRIPT} (input '${input}'): output differs; see ${WORK}/actual.out\n${errors}")
  endif()
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "${SCRIPT} (input '${input}'): exit status ${status}, expected ${expected_status}\n${errors}")
  endif()
endforeach()

# A closed standard input is an empty script: nothing printed, nothing failed.
run_pldsql(actual status /dev/null)
if(NOT actual STREQUAL "" OR NOT status EQUAL 0)
  message(FATAL_ERROR "an empty standard input printed '${actual}', status ${status}")
endif()
file(REMOVE_RECURSE ${WORK})

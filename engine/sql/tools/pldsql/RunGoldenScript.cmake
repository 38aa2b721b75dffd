# Runs one golden script with pldsql on a fresh folder and compares its output with the .out
# beside it. The folder's path prints as $DB/, so the expected text does not depend on it.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/db)
string(REGEX REPLACE "\\.sql$" ".out" expected_file ${SCRIPT})
execute_process(
  COMMAND ${PLDSQL} --no-timing --now "2026-01-02 03:04:05" --private-dir ${WORK} ${WORK}/db
          ${SCRIPT}
  OUTPUT_VARIABLE actual
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
string(REPLACE "${WORK}/db/" "$DB/" actual "${actual}")
file(READ ${expected_file} expected)
if(NOT actual STREQUAL expected)
  file(WRITE ${WORK}/actual.out "${actual}")
  message(FATAL_ERROR "${SCRIPT}: output differs (status ${status}); see ${WORK}/actual.out\n${errors}")
endif()
# The expected status sits in the script's first line as "-- exit N".
file(STRINGS ${SCRIPT} first_line LIMIT_COUNT 1)
set(expected_status 0)
if(first_line MATCHES "^-- exit ([0-9]+)")
  set(expected_status ${CMAKE_MATCH_1})
endif()
if(NOT status EQUAL expected_status)
  message(FATAL_ERROR "${SCRIPT}: exit status ${status}, expected ${expected_status}\n${errors}")
endif()
file(REMOVE_RECURSE ${WORK})

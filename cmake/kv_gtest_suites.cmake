# Run after a test executable is linked (cmake -P): lists its test cases and writes a CTest
# file with one test per test suite, `<executable>:<Suite>.*` (two executables may each have a
# suite of one name), which runs every case of that suite in one process
# (--gtest_filter=<Suite>.*). A sanitizer build's test executable takes about a second
# of CPU to start and end (the sanitizers' set-up and the leak check at exit); one process a
# suite instead of one a case saves most of that. Disabled cases are not counted, and a suite
# whose cases are all disabled gets no test.
#
# -D TEST_EXECUTABLE, CTEST_FILE, TEST_ENVIRONMENT (a list), TEST_COST (the executable's cost
# hint of a case), TEST_PROCESSORS, TEST_TIMEOUT (of a case: a suite gets it for its slowest
# case and a minute for each other one, at most 40 minutes in all), TEST_ALONE (suites, split
# by commas, that load the machine on purpose and so run with no other test beside them),
# TEST_ONE_SLOT (names, split by commas, of suites that take one slot whatever
# TEST_PROCESSORS says: they start no live media session; a Suite.Case name leaves its suite
# as it is).
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}${listing_err}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      set(suite "")
    endif()
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      if(NOT DEFINED count_${suite})
        list(APPEND suites "${suite}")
        set(count_${suite} 0)
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

get_filename_component(executable_name "${TEST_EXECUTABLE}" NAME)
string(REPLACE "," ";" alone "${TEST_ALONE}")
string(REPLACE "," ";" one_slot "${TEST_ONE_SLOT}")
set(script "")
foreach(suite IN LISTS suites)
  set(n ${count_${suite}})
  # The costliest first when nothing is known of earlier runs: by the executable's hint, then
  # by the number of cases.
  math(EXPR cost "${TEST_COST} + ${n}")
  math(EXPR timeout "${TEST_TIMEOUT} + (${n} - 1) * 60")
  if(timeout GREATER 2400)
    set(timeout 2400)
  endif()
  set(processors ${TEST_PROCESSORS})
  if(suite IN_LIST one_slot)
    set(processors 1)
  endif()
  set(serial "")
  if(suite IN_LIST alone)
    set(serial " RUN_SERIAL TRUE")
  endif()
  string(APPEND script
    "add_test([=[${executable_name}:${suite}.*]=] [==[${TEST_EXECUTABLE}]==] [=[--gtest_filter=${suite}.*]=])\n"
    "set_tests_properties([=[${executable_name}:${suite}.*]=] PROPERTIES COST ${cost} PROCESSORS ${processors}"
    " TIMEOUT ${timeout}${serial} ENVIRONMENT [==[${TEST_ENVIRONMENT}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")

# Run after a test executable is linked (cmake -P): lists its test cases and writes a CTest
# file in which each test runs a few whole test suites, one after another, in one process:
# `<executable>:<Suite>.*:<Other>.*` (two executables may each have a suite of one name), run
# with --gtest_filter=<Suite>.*:<Other>.*. A sanitizer build's test executable takes up to a
# second of CPU to start and end (the sanitizers' set-up and the leak check at exit); one
# process for a few suites instead of one a case saves most of that. Suites are taken in the
# executable's order, at most TEST_GROUP_SUITES of them and TEST_GROUP_CASES cases a test (a
# larger suite stands alone). Disabled cases are not counted, and a suite whose cases are all
# disabled gets no test.
#
# -D TEST_EXECUTABLE, CTEST_FILE, TEST_ENVIRONMENT (a list), TEST_COST (the executable's cost
# hint of a case), TEST_PROCESSORS, TEST_TIMEOUT (of a case: a test gets it for its slowest
# case and a minute for each other one, at most 40 minutes in all), TEST_ALONE (suites, split
# by commas, that load the machine on purpose and so run alone, with no other test beside
# them), TEST_OWN (suites, split by commas, that need a process of their own: what they look
# at is set once per process), TEST_ONE_SLOT (names, split by commas, of suites that take one
# slot whatever TEST_PROCESSORS says: they start no live media session; a test takes one slot
# when every suite it runs is named; a Suite.Case name leaves its suite as it is),
# TEST_GROUP_SUITES, TEST_GROUP_CASES.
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
string(REPLACE "," ";" own "${TEST_OWN}")
if(NOT TEST_GROUP_SUITES)
  set(TEST_GROUP_SUITES 1)
endif()
if(NOT TEST_GROUP_CASES)
  set(TEST_GROUP_CASES 0)
endif()
string(REPLACE "," ";" one_slot "${TEST_ONE_SLOT}")
set(script "")
set(group "")
set(group_cases 0)
set(group_alone FALSE)
# Writes the test of the suites gathered so far.
function(write_group)
  if(NOT group)
    return()
  endif()
  list(LENGTH group suites_in_group)
  list(JOIN group ".*:" filter)
  set(name "${executable_name}:${filter}.*")
  # The costliest first when nothing is known of earlier runs: by the executable's hint, then
  # by the number of cases.
  math(EXPR cost "${TEST_COST} + ${group_cases}")
  math(EXPR timeout "${TEST_TIMEOUT} + (${group_cases} - 1) * 60")
  if(timeout GREATER 2400)
    set(timeout 2400)
  endif()
  set(processors 1)
  foreach(member IN LISTS group)
    if(NOT member IN_LIST one_slot)
      set(processors ${TEST_PROCESSORS})
    endif()
  endforeach()
  set(serial "")
  if(group_alone)
    set(serial " RUN_SERIAL TRUE")
  endif()
  string(APPEND script
    "add_test([=[${name}]=] [==[${TEST_EXECUTABLE}]==] [=[--gtest_filter=${filter}.*]=])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES COST ${cost} PROCESSORS ${processors}"
    " TIMEOUT ${timeout}${serial} ENVIRONMENT [==[${TEST_ENVIRONMENT}]==])\n")
  set(script "${script}" PARENT_SCOPE)
  set(group "" PARENT_SCOPE)
  set(group_cases 0 PARENT_SCOPE)
endfunction()
foreach(suite IN LISTS suites)
  set(n ${count_${suite}})
  if(suite IN_LIST alone OR suite IN_LIST own)
    # A suite that loads the machine on purpose, or that needs a fresh process, is a test of
    # its own.
    write_group()
    set(group "${suite}")
    set(group_cases ${n})
    if(suite IN_LIST alone)
      set(group_alone TRUE)
    endif()
    write_group()
    set(group_alone FALSE)
    continue()
  endif()
  list(LENGTH group suites_in_group)
  math(EXPR cases_with "${group_cases} + ${n}")
  if(suites_in_group GREATER_EQUAL TEST_GROUP_SUITES OR
     (TEST_GROUP_CASES GREATER 0 AND suites_in_group GREATER 0 AND cases_with GREATER TEST_GROUP_CASES))
    write_group()
  endif()
  list(APPEND group "${suite}")
  math(EXPR group_cases "${group_cases} + ${n}")
endforeach()
write_group()
file(WRITE "${CTEST_FILE}" "${script}")

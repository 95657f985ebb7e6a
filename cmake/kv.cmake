# kv_unity_batches(<target> <files a batch>): compiles the target's C++ files in batches, as
# CMake's unity build does (in the order the target lists them, a file with compile options,
# definitions, flags or include folders of its own, or marked SKIP_UNITY_BUILD_INCLUSION,
# alone; files given the source property KV_UNITY_GROUP in batches of their own, one for each
# value), once the folder's CMakeLists.txt has set everything on them. Unlike CMake's own
# batch files, which include each file by its absolute path, ours name each file relative to
# the batch file itself: the compiler then sees the same text and the same relative paths in
# every checkout whose build folder lies at the same place within it, so the compiler cache
# (with CCACHE_BASEDIR set to the checkout, as CMakeLists.txt sets it) serves a clone in
# another folder what an earlier one compiled. A file that another target of the folder also
# compiles stays out of the batches.
function(kv_unity_batches target batch)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL kv_write_unity_batches [[${target}]] [[${batch}]])")
endfunction()

function(kv_write_unity_batches target batch)
  get_target_property(srcs ${target} SOURCES)
  list(REMOVE_DUPLICATES srcs)
  # What the folder's other targets compile too.
  get_property(others DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  set(shared)
  foreach(other IN LISTS others)
    if(NOT other STREQUAL target)
      get_target_property(other_srcs ${other} SOURCES)
      if(other_srcs)
        foreach(src IN LISTS other_srcs)
          get_filename_component(src ${src} ABSOLUTE)
          list(APPEND shared ${src})
        endforeach()
      endif()
    endif()
  endforeach()
  # The files of each group: "_" for the target's own batches, then one list for each
  # KV_UNITY_GROUP value.
  set(groups _)
  set(batched_in__)
  set(all_batched)
  foreach(src IN LISTS srcs)
    get_filename_component(path ${src} ABSOLUTE)
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$" OR path IN_LIST shared)
      continue()
    endif()
    set(alone FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} ${property})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    get_source_file_property(group ${src} KV_UNITY_GROUP)
    if(NOT group)
      set(group _)
    endif()
    if(NOT alone)
      if(NOT group IN_LIST groups)
        list(APPEND groups ${group})
      endif()
      list(APPEND batched_in_${group} ${path})
      list(APPEND all_batched ${path})
    endif()
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/Unity)
  set(n 0)
  foreach(group IN LISTS groups)
    set(content "")
    set(in_batch 0)
    list(LENGTH batched_in_${group} count)
    set(seen 0)
    foreach(path IN LISTS batched_in_${group})
      file(RELATIVE_PATH rel ${dir} ${path})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      math(EXPR seen "${seen} + 1")
      if(in_batch EQUAL batch OR seen EQUAL count)
        set(file ${dir}/unity_${n}_cxx.cxx)
        file(CONFIGURE OUTPUT ${file} CONTENT "/* Files of ${target} compiled as one translation unit (cmake/kv.cmake). */\n${content}" @ONLY)
        target_sources(${target} PRIVATE ${file})
        set(content "")
        set(in_batch 0)
        math(EXPR n "${n} + 1")
      endif()
    endforeach()
  endforeach()
  if(all_batched)
    set_source_files_properties(${all_batched} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
endfunction()

# kv_library(<name> [UNITY [BATCH <n>]] DEPS <targets...>): a static library from every .cpp in
# the current folder tree; UNITY compiles it in batches of files (see below), of BATCH files
# each when given, of KV_UNITY_LIB_BATCH otherwise.
function(kv_library name)
  cmake_parse_arguments(KV "UNITY" "BATCH" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tools/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  # A subfolder with a CMakeLists.txt of its own is a library of its own.
  file(GLOB_RECURSE kv_own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(lists IN LISTS kv_own_lists)
    get_filename_component(sub ${lists} DIRECTORY)
    foreach(src IN LISTS srcs)
      string(FIND "${src}" "${sub}/" at)
      if(at EQUAL 0)
        list(REMOVE_ITEM srcs ${src})
      endif()
    endforeach()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${KV_DEPS})
  # Compiled in batches of a few neighbouring files a translation unit: they share most of
  # what they include and instantiate. The files that include Beast compile in a batch of
  # their own (each is one of the build's heaviest compiles, most of it Beast's templates,
  # which they share: two of them together cost a fifth less than apart), and a file with
  # compile options, definitions or include folders of its own compiles alone. scripts/unity-check.py finds a
  # file-local name that two files of one library share.
  if(NOT KV_UNITY OR NOT KV_UNITY_LIBS)
    return()
  endif()
  if(NOT KV_BATCH)
    set(KV_BATCH ${KV_UNITY_LIB_BATCH})
  endif()
  kv_unity_batches(${name} ${KV_BATCH})
  # Two false alarms of GCC 12 in a batch: with several files inlined together it takes a
  # moved-from std::variant's vector for an uninitialised read (as in the tests), and as every
  # file is then an included one it warns about their classes that hold file-local types.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized -Wno-subobject-linkage)
  endif()
  foreach(src IN LISTS srcs)
    file(STRINGS ${src} kv_beast REGEX "^[ \t]*#[ \t]*include[ \t]*<boost/beast" LIMIT_COUNT 1)
    if(kv_beast)
      set_source_files_properties(${src} PROPERTIES KV_UNITY_GROUP beast)
    endif()
  endforeach()
endfunction()

# kv_test_programs(<test> <MACRO> <target> [<MACRO> <target>...]): each MACRO gives the test
# the path of a program the build makes, as ::kv::test::built_file("<its path relative to the
# build>") (tests/support/testsupport.hpp): a path of this checkout written into the
# definitions would make every file of the test compile anew in another checkout.
function(kv_test_programs test)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs macro program)
    target_compile_definitions(${test} PRIVATE
      "${macro}=::kv::test::built_file(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${CMAKE_BINARY_DIR}>\")")
  endwhile()
endfunction()

# kv_test(<name> DEPS <targets...> [COST <n>] [PROCESSORS <n>] [BATCH <n>] [PER_CASE] [ALONE <suites...>]
#         [OWN <suites...>] [ONE_SLOT <suites or Suite.Case names...>]):
# one GoogleTest
# binary from every .cpp in the current test folder tree (helper programs under tools/
# excepted). A few test suites in the executable's order become one CTest entry,
# `<name>:<Suite>.*:<Other>.*`, whose cases run in one process (cmake/kv_gtest_suites.cmake;
# at most KV_TEST_GROUP_SUITES suites and KV_TEST_GROUP_CASES cases an entry): a sanitizer
# build's test process costs about a second of CPU to start and end, and over a thousand cases,
# then over four hundred suites, made that a large part of the tests' cost. PER_CASE
# (and -DKV_TEST_PER_CASE=ON for every executable) makes each case its own CTest entry and
# process instead, for cases that each run a long live session. COST: how long its cases take,
# relative to the others (default 0); ctest starts the costliest first, so that a long one does
# not begin last and hold up the end of a run that has no timings of earlier runs yet (a fresh
# clone). PROCESSORS: the ctest slots each entry takes (default 1), for cases that keep several
# processes busy at once (a live session's media) and miss their real-time marks when they
# share a core with more tests. BATCH: test files per translation unit, when not KV_UNITY_BATCH.
# ALONE: suites that load the machine on purpose (busy loops, a real-time loop taking a core),
# each an entry of its own, run with no other test beside them, so that what they measure is
# their own load. OWN: suites that need a process of their own (what they look at is set once
# per process), each an entry of its own.
# ONE_SLOT: of an executable whose entries take more than one slot, the suites (`Suite`) or
# cases (`Suite.Case`) that start no live media session and hold no real-time mark, which
# sharing a core only slows: each entry of theirs takes one slot and may run beside another
# test. Without PER_CASE an entry takes one slot only when every suite it runs is named whole.
option(KV_TEST_PER_CASE "Make every test case its own CTest entry and process" OFF)
set(KV_TEST_GROUP_SUITES 8 CACHE STRING "Test suites a CTest entry runs in one process, at most")
set(KV_TEST_GROUP_CASES 40 CACHE STRING "Test cases a CTest entry runs in one process, at most (a larger suite stands alone)")
function(kv_test name)
  cmake_parse_arguments(KV "PER_CASE" "COST;PROCESSORS;BATCH" "DEPS;ENV;ALONE;OWN;ONE_SLOT" ${ARGN})
  if(NOT KV_COST)
    set(KV_COST 0)
  endif()
  if(NOT KV_PROCESSORS)
    set(KV_PROCESSORS 1)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tools/")
  # Files that a shared test library compiles (tests/CMakeLists.txt) are linked, not compiled again.
  if(kv_shared_test_sources)
    list(REMOVE_ITEM srcs ${kv_shared_test_sources})
  endif()
  add_executable(${name} ${srcs})
  # Compiled in batches of a few files a translation unit: the test files share most of what
  # they include and instantiate, which is most of their compile time.
  if(NOT KV_BATCH)
    set(KV_BATCH ${KV_UNITY_BATCH})
  endif()
  if(KV_UNITY_TESTS)
    kv_unity_batches(${name} ${KV_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE ${KV_DEPS} kv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  set(env "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BINARY_DIR=${CMAKE_BINARY_DIR};${KV_ENV}")
  if(KV_PER_CASE OR KV_TEST_PER_CASE)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES COST ${KV_COST} PROCESSORS ${KV_PROCESSORS} ENVIRONMENT "${env}")
    if(KV_ONE_SLOT)
      # CTest reads it after the file of the discovered cases, whose names it goes through.
      set(one_slot_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_one_slot.cmake)
      file(WRITE ${one_slot_file}
        "set(kv_one_slot_executable [==[${name}]==])\n"
        "set(kv_one_slot [==[${KV_ONE_SLOT}]==])\n"
        "set(kv_one_slot_cases \"\${${name}_TESTS}\")\n"
        "include([==[${CMAKE_SOURCE_DIR}/cmake/kv_one_slot.cmake]==])\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${one_slot_file})
    endif()
    return()
  endif()
  set(tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  string(REPLACE ";" "," alone "${KV_ALONE}")
  string(REPLACE ";" "," own "${KV_OWN}")
  set(one_slot)
  if(KV_ONE_SLOT)
    string(REPLACE ";" "," one_slot "${KV_ONE_SLOT}")
    set(one_slot "-DTEST_ONE_SLOT=${one_slot}")
  endif()
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D CTEST_FILE=${tests_file}
            -D "TEST_ENVIRONMENT=${env}" -D TEST_COST=${KV_COST} -D TEST_PROCESSORS=${KV_PROCESSORS}
            -D TEST_TIMEOUT=600 -D "TEST_ALONE=${alone}" -D "TEST_OWN=${own}" ${one_slot}
            -D TEST_GROUP_SUITES=${KV_TEST_GROUP_SUITES} -D TEST_GROUP_CASES=${KV_TEST_GROUP_CASES} -P ${CMAKE_SOURCE_DIR}/cmake/kv_gtest_suites.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${tests_file}\")\n  include(\"${tests_file}\")\nelse()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# kv_library(<name> DEPS <targets...>): a static library from every .cpp in the current folder tree.
function(kv_library name)
  cmake_parse_arguments(KV "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tools/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${KV_DEPS})
endfunction()

# kv_test(<name> DEPS <targets...>): one GoogleTest binary from every .cpp in the current
# test folder tree (helper programs under tools/ excepted); each test case becomes its own
# CTest entry so ctest runs them in parallel.
function(kv_test name)
  cmake_parse_arguments(KV "" "" "DEPS;ENV" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tools/")
  add_executable(${name} ${srcs})
  # Compiled in batches of a few files a translation unit: the test files share most of what
  # they include and instantiate, which is most of their compile time.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${KV_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH})
  target_link_libraries(${name} PRIVATE ${KV_DEPS} kv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KV_SOURCE_DIR=${CMAKE_SOURCE_DIR};KV_BINARY_DIR=${CMAKE_BINARY_DIR};${KV_ENV}")
endfunction()

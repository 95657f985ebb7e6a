# The release-signing key of the service updates the desktop app hands over: the Base64
# text of a minisign public-key file, compiled in. An empty key refuses every update. A
# build with tests and no key signs with a throwaway key made here, whose secret half
# stays in the build tree for the tests (a release build sets its own key).
set(KV_UPDATE_PUBLIC_KEY "" CACHE STRING
    "The minisign public key of service updates: Base64 of its public-key file; empty: updates refused")
set(kv_update_key "${KV_UPDATE_PUBLIC_KEY}")
set(kv_test_update_secret_key "")
if(kv_update_key STREQUAL "" AND KV_BUILD_TESTS)
  find_program(KV_MINISIGN minisign)
  find_program(KV_BASE64 base64)
  set(kv_key_dir ${CMAKE_BINARY_DIR}/test-update-key)
  if(KV_MINISIGN AND KV_BASE64)
    if(NOT EXISTS ${kv_key_dir}/update.pub OR NOT EXISTS ${kv_key_dir}/update.key)
      file(MAKE_DIRECTORY ${kv_key_dir})
      execute_process(COMMAND ${KV_MINISIGN} -G -W -f -p ${kv_key_dir}/update.pub -s ${kv_key_dir}/update.key
                      RESULT_VARIABLE kv_minisign_rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT kv_minisign_rc EQUAL 0)
        message(FATAL_ERROR "minisign -G could not make the test build's update key")
      endif()
    endif()
    execute_process(COMMAND ${KV_BASE64} -w0 ${kv_key_dir}/update.pub OUTPUT_VARIABLE kv_update_key
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(kv_test_update_secret_key ${kv_key_dir}/update.key)
    message(STATUS "Service updates: signed with the test build's own key (${kv_key_dir})")
  else()
    message(STATUS "Service updates: no minisign here, so the test build refuses every update")
  endif()
endif()
if(NOT kv_update_key STREQUAL "" AND NOT kv_update_key MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "KV_UPDATE_PUBLIC_KEY must be Base64 text: ${KV_UPDATE_PUBLIC_KEY}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/kv_update_key.hpp.in ${CMAKE_BINARY_DIR}/generated/kv_update_key.hpp @ONLY)
# The tests find the secret half through a header of their own (tests/CMakeLists.txt).

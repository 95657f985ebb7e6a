# Included by CTest after the file of a PER_CASE test executable's discovered cases
# (kv_test's ONE_SLOT, cmake/kv.cmake): each case named in kv_one_slot, by itself
# (`Suite.Case`) or by its suite (`Suite`), takes one slot instead of the executable's
# PROCESSORS. A name that matches no case is said on every run: a suite or case renamed
# would otherwise go back to the executable's slots unseen.
#
# kv_one_slot_executable (for the warning), kv_one_slot (the names), kv_one_slot_cases (the
# discovered cases, empty while the executable is not built).
# (list(FIND) rather than if(IN_LIST), which CTest's scripts have no policy for.)
set(kv_one_slot_seen)
foreach(kv_case IN LISTS kv_one_slot_cases)
  string(REGEX REPLACE "\\..*" "" kv_suite "${kv_case}")
  foreach(kv_name IN ITEMS "${kv_case}" "${kv_suite}")
    list(FIND kv_one_slot "${kv_name}" kv_at)
    if(kv_at GREATER -1)
      set_tests_properties("${kv_case}" PROPERTIES PROCESSORS 1)
      list(APPEND kv_one_slot_seen "${kv_name}")
    endif()
  endforeach()
endforeach()
if(kv_one_slot_cases)
  foreach(kv_name IN LISTS kv_one_slot)
    list(FIND kv_one_slot_seen "${kv_name}" kv_at)
    if(kv_at EQUAL -1)
      message(WARNING "${kv_one_slot_executable}: ONE_SLOT names ${kv_name}, which is no case or suite of it")
    endif()
  endforeach()
endif()

# Read by ctest (through TEST_INCLUDE_FILES): registers each test case of a
# GoogleTest program as its own test, with the program's environment and
# labels. A program that is missing or cannot list its tests becomes one
# failing test, so nothing is skipped silently.
if(COMMAND pl_discover_gtests)
  return()
endif()

# `launcher` (a list, may be empty) is put in front of each test's command.
function(pl_discover_gtests name exe env labels launcher)
  if(NOT EXISTS "${exe}")
    add_test("${name}.NOT_BUILT" "${exe}")
    return()
  endif()
  execute_process(COMMAND "${exe}" --gtest_list_tests
    OUTPUT_VARIABLE out RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    add_test("${name}.CANNOT_LIST_TESTS" "${exe}" --gtest_list_tests)
    return()
  endif()
  # Drop the "# GetParam() = ..." comments before splitting into lines.
  string(REGEX REPLACE "[ ]+#[^\n]*" "" out "${out}")
  string(REPLACE ";" "" out "${out}")
  string(REPLACE "[" "" out "${out}")
  string(REPLACE "]" "" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)$" AND suite)
      set(test "${suite}.${CMAKE_MATCH_1}")
      if(test MATCHES "(^|\\.|/)DISABLED_")
        continue()
      endif()
      add_test("${name}.${test}" ${launcher} "${exe}" "--gtest_filter=${test}")
      set_tests_properties("${name}.${test}" PROPERTIES
        ENVIRONMENT "${env}" LABELS "${labels}" TIMEOUT 300
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endif()
  endforeach()
endfunction()

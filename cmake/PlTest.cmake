# pl_add_gtest(NAME SOURCES files... [LIBS libs...] [ENV VAR=value...]
#              [LABELS labels...] [LAUNCHER command args...]
#              [SOFTFIDO2 [library]])
# One GoogleTest program; every test case runs as its own CTest test (and so
# in its own process), found when ctest starts. The default label is "unit",
# which the sanitizer builds run; "tsan" adds the test to the
# ThreadSanitizer run. ENV values may hold generator expressions. LAUNCHER
# runs each test case through a command (a script that sets up a private
# D-Bus session, for instance), which gets the test's command line after its
# own arguments. SOFTFIDO2 binds the program to the software FIDO2 library
# (tests/support/softfido2), or to the variant whose target follows: the
# library is built first and its path compiled in as PL_TEST_LIBFIDO2, which
# tests/lxc/SoftFido2Harness.h puts into PELLORA_LIBFIDO2 before any test
# runs (the binding is fixed once per process).
#
# CMake's own gtest_discover_tests flattens list-valued properties, which
# loses every variable but the first and every label but the first, hence
# this small discovery of our own.
function(pl_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS;LAUNCHER;SOFTFIDO2" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} pl_testmain GTest::gmock GTest::gtest)
  if("SOFTFIDO2" IN_LIST T_KEYWORDS_MISSING_VALUES)
    set(T_SOFTFIDO2 softfido2)
  endif()
  if(T_SOFTFIDO2)
    target_compile_definitions(${name} PRIVATE PL_TEST_LIBFIDO2="$<TARGET_FILE:${T_SOFTFIDO2}>")
    add_dependencies(${name} ${T_SOFTFIDO2})
  endif()
  # The ThreadSanitizer build runs only the threaded tests; the others stay
  # defined (so a test's own .cmake can still add to them) but are not built.
  if(PL_SANITIZE MATCHES "thread" AND NOT "tsan" IN_LIST T_LABELS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()

  set(env "PELLORA_TEST_NAME=${name}" ${T_ENV})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT "
set(pl_exe [==[$<TARGET_FILE:${name}>]==])
set(pl_env [==[${env}]==])
set(pl_labels [==[${T_LABELS}]==])
set(pl_launcher [==[${T_LAUNCHER}]==])
pl_discover_gtests([==[${name}]==] \"\${pl_exe}\" \"\${pl_env}\" \"\${pl_labels}\" \"\${pl_launcher}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    "${PROJECT_SOURCE_DIR}/cmake/PlDiscover.cmake" "${include_file}")
endfunction()

# pl_add_fuzz(NAME SOURCE file CORPUS dir [LIBS libs...])
# A libFuzzer target when PL_BUILD_FUZZ is on (clang), and always a replay of
# the checked-in corpus as an ordinary test so every CI run covers it.
# Without LIBS the target links the highest layer library whose headers its
# source includes.
function(pl_add_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(PL_SANITIZE MATCHES "thread")
    return()
  endif()
  if(NOT IS_DIRECTORY "${F_CORPUS}")
    message(FATAL_ERROR "${name}: no corpus folder ${F_CORPUS}")
  endif()
  if(NOT F_LIBS)
    file(STRINGS ${F_SOURCE} includes REGEX "^#include \"[a-z]+/")
    foreach(layer ${PL_LAYERS})
      if(includes MATCHES "#include \"${layer}/" AND TARGET pl_${layer})
        set(F_LIBS pl_${layer})
      endif()
    endforeach()
    if(NOT F_LIBS)
      message(FATAL_ERROR "${name}: includes no layer's header; give LIBS")
    endif()
  endif()
  add_executable(${name}_replay ${F_SOURCE} ${PROJECT_SOURCE_DIR}/tests/support/FuzzReplayMain.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${F_CORPUS})
  set_tests_properties(${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
  if(PL_BUILD_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS} -fsanitize=fuzzer)
  endif()
endfunction()

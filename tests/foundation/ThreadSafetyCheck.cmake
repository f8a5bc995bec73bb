# Clang's thread-safety analysis, as the build sets it up: the fixture
# compiles with the build's own options plus -Werror, cleanly as it stands,
# and each lock fault added to it fails with the analysis's own error. This
# breaks if the analysis flags leave the build or pl::Mutex and
# pl::MutexLock lose their marks. gcc has no such analysis (the marks
# expand to nothing there), so gcc builds do not define these tests.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  get_directory_property(pl_ts_options COMPILE_OPTIONS)
  set(pl_ts_compile ${CMAKE_CXX_COMPILER} ${pl_ts_options} -std=c++20 -fsyntax-only -Werror
      -I${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR}/ThreadSafetyCheck.cpp)
  add_test(NAME foundation_ThreadSafety.CleanFixtureCompiles COMMAND ${pl_ts_compile})
  set_tests_properties(foundation_ThreadSafety.CleanFixtureCompiles PROPERTIES LABELS unit)
  # case name, then the error it must give
  set(pl_ts_cases
    UNGUARDED_READ "error: reading variable 'balance_' requires holding mutex 'mutex_'"
    HELPER_WITHOUT_LOCK "error: calling function 'add' requires holding mutex 'mutex_' exclusively"
    TAKEN_TWICE "error: cannot call function 'deposit' while mutex 'mutex_' is held"
    WRITE_WHILE_UNLOCKED "error: writing variable 'balance_' requires holding mutex 'mutex_' exclusively"
    WRONG_ORDER "error: mutex 'mutex_' must be acquired before 'logMutex_'")
  list(LENGTH pl_ts_cases pl_ts_count)
  math(EXPR pl_ts_last "${pl_ts_count} - 1")
  foreach(i RANGE 0 ${pl_ts_last} 2)
    math(EXPR j "${i} + 1")
    list(GET pl_ts_cases ${i} pl_ts_case)
    list(GET pl_ts_cases ${j} pl_ts_error)
    set(pl_ts_name foundation_ThreadSafety.Reports_${pl_ts_case})
    add_test(NAME ${pl_ts_name} COMMAND ${pl_ts_compile} -DCASE_${pl_ts_case})
    set_tests_properties(${pl_ts_name} PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "${pl_ts_error}")
  endforeach()
endif()

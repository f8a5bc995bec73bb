# The master-key hand-over between processes: the test starts a stand-in
# console program (ConsoleDoorChild) through the hand-over, and plain
# children beside it.
add_executable(lxc_ConsoleDoorChild ${CMAKE_CURRENT_LIST_DIR}/ConsoleDoorChild.cpp)
target_link_libraries(lxc_ConsoleDoorChild PRIVATE pl_lxc pl_programrecord)
pl_add_gtest(lxc_HandOverTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandOverTest.cpp
  LIBS pl_lxc
  ENV PELLORA_LANG=en
  LABELS unit tsan)
target_compile_definitions(lxc_HandOverTest PRIVATE PL_TEST_CONSOLE_CHILD="$<TARGET_FILE:lxc_ConsoleDoorChild>")
add_dependencies(lxc_HandOverTest lxc_ConsoleDoorChild)

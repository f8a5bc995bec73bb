# A child watched on one thread and ended from another: also under TSan.
pl_add_gtest(help_ChildProcessTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChildProcessTest.cpp
  LIBS pl_help LABELS unit tsan)

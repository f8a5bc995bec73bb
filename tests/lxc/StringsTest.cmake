# The English process; the language cases re-execute it with their own
# environment. Thread-safe first use of the table also runs under TSan.
pl_add_gtest(lxc_StringsTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StringsTest.cpp
  LIBS pl_lxc
  LABELS unit tsan)

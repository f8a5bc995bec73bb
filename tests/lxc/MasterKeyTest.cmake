# Threads meet here (the store's lock, the process-wide key, the per-thread
# flag): also run under ThreadSanitizer.
pl_add_gtest(lxc_MasterKeyTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MasterKeyTest.cpp
  LIBS pl_lxc
  LABELS unit tsan)

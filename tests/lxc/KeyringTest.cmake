# Threads meet here (the store's lock, the process-wide key, the per-thread
# flag): also run under ThreadSanitizer.
pl_add_gtest(lxc_KeyringTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeyringTest.cpp
  LIBS pl_lxc
  LABELS unit tsan)

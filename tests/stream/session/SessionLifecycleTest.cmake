# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionLifecycleTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionLifecycleTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

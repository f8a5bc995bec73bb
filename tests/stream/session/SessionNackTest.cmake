# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionNackTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionNackTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

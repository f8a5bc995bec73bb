# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionOffloadTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionOffloadTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

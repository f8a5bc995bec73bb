# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionPathMtuTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionPathMtuTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

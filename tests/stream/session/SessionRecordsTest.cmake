# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionRecordsTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionRecordsTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

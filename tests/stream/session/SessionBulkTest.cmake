# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionBulkTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionBulkTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

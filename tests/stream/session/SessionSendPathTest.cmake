# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionSendPathTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionSendPathTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionTransportTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionTransportTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

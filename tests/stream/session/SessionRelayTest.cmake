# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_SessionRelayTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionRelayTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_MediaThreadTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MediaThreadTest.cpp
  LIBS pl_stream
  LABELS unit tsan)

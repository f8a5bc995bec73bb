# Threaded: also run under ThreadSanitizer.
pl_add_gtest(stream_FileTransferTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileTransferTest.cpp
  LIBS pl_stream
  LABELS unit tsan)

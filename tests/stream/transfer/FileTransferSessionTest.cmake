pl_add_gtest(stream_FileTransferSessionTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileTransferSessionTest.cpp
  LIBS pl_stream pl_streamsession
  LABELS unit tsan)

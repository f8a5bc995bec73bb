# Encodes from several threads at once, so the suite also runs under
# ThreadSanitizer.
pl_add_gtest(stream_FecThreadsTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FecThreadsTest.cpp
  LIBS pl_stream Threads::Threads
  LABELS unit tsan)

# The socket tests use several threads (interrupt from another thread), so
# they also run under ThreadSanitizer.
pl_add_gtest(stream_UdpSocketTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UdpSocketTest.cpp
  LIBS pl_stream Threads::Threads
  LABELS unit tsan)

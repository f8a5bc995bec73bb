# One test seals from several threads, so the suite also runs under
# ThreadSanitizer.
pl_add_gtest(stream_PacketCipherTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketCipherTest.cpp
  LIBS pl_stream OpenSSL::Crypto Threads::Threads
  LABELS unit tsan)

# The client's worker threads and their end; threaded, so also under TSan.
pl_add_gtest(clientui_WorkersTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/WorkersTest.cpp
  LIBS pl_clientui LABELS unit tsan)

# The log is shared state touched from many threads: also run under TSan.
pl_add_gtest(foundation_LogTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogTest.cpp LIBS pl_foundation LABELS unit tsan)

# Runs from several threads at once: also run under TSan.
pl_add_gtest(foundation_ProcessTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessTest.cpp LIBS pl_foundation LABELS unit tsan)

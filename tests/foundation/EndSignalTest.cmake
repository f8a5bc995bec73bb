# Fired from another thread than the one it wakes: also run under TSan.
pl_add_gtest(foundation_EndSignalTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/EndSignalTest.cpp LIBS pl_foundation
  LABELS unit tsan)

# Spawns from several threads at once: also run under TSan.
pl_add_gtest(foundation_SpawnTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpawnTest.cpp LIBS pl_foundation LABELS unit tsan)

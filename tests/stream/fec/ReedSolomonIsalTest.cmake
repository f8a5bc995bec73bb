# Checks the erasure code against ISA-L, a test-only dependency.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pl_add_gtest(stream_ReedSolomonIsalTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReedSolomonIsalTest.cpp
  LIBS pl_stream PkgConfig::ISAL)

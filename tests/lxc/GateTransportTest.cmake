# The gate transport's tests talk to the in-process test gate.
pl_add_gtest(lxc_GateTransportTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GateTransportTest.cpp
  LIBS pl_lxc pl_testgate
  LABELS unit tsan)

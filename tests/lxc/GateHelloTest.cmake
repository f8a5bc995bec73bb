# The gate hello's tests talk to the in-process test gate.
pl_add_gtest(lxc_GateHelloTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GateHelloTest.cpp
  LIBS pl_lxc pl_testgate)

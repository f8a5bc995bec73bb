# The Russian process (it sets its language before main).
pl_add_gtest(lxc_GateFailureRuTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GateFailureRuTest.cpp
  LIBS pl_lxc)

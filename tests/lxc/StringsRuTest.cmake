# The Russian process (it sets its language before main).
pl_add_gtest(lxc_StringsRuTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StringsRuTest.cpp
  LIBS pl_lxc)

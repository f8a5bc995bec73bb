# End-to-end tunnel tests against the test relay hub; also run under TSan.
pl_add_gtest(cloud_TunnelClientTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TunnelClientTest.cpp
  LIBS pl_cloud pl_relayhub
  LABELS unit tsan)

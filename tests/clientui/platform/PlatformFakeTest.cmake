pl_add_gtest(clientui_PlatformFakeTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlatformFakeTest.cpp
  LIBS pl_clientui_platform_fake pl_webui_fake)

# Runs the application on the headless shell and platform services.
pl_add_gtest(clientui_AppRequestsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppRequestsTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake LABELS unit tsan)

# Runs the application on the headless shell and platform services.
pl_add_gtest(clientui_AppStartTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppStartTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake LABELS unit tsan)

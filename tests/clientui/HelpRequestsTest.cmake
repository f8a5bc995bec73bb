# The help-book requests and the help windows' events on the headless shell.
pl_add_gtest(clientui_HelpRequestsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelpRequestsTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake LABELS unit)

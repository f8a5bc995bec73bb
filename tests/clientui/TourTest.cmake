# The documentation tour on the headless shell.
pl_add_gtest(clientui_TourTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/TourTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake LABELS unit tsan)

pl_add_gtest(webui_MenuGtkTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MenuGtkTest.cpp ${CMAKE_CURRENT_LIST_DIR}/Page.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
  LIBS pl_webui_gtk pl_test_desktop
  LABELS webkit)

# The desktop services under a private X server. Label "webkit" with the
# other window tests: they run in the ordinary build only.
pl_add_gtest(clientui_PlatformGtkTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlatformGtkTest.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
  LIBS pl_clientui_platform_gtk pl_webui_gtk pl_test_desktop
  LABELS webkit)

# The GTK shell with the real WebKitGTK under a private X server, each test
# case in its own process. Label "webkit" only: not run in the sanitizer
# builds (the web processes are not built with the sanitizers).
# Real pointer clicks go through the X server's test extension.
pkg_check_modules(PL_TEST_XTST REQUIRED IMPORTED_TARGET xtst x11)
pl_add_gtest(webui_ShellGtkTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShellGtkTest.cpp ${CMAKE_CURRENT_LIST_DIR}/Page.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Harness.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
  LIBS pl_webui_gtk pl_test_desktop PkgConfig::PL_TEST_XTST
  LABELS webkit)

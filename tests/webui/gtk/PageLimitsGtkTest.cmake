# What a page may reach beyond its window, with the real WebKitGTK under a
# private X server: downloads, the bridge from documents of no allowed
# origin, outside schemes in sub-frames, sub-resources, connections to
# refused hosts and page panels. Label "webkit" only, as the shell's tests.
pkg_check_modules(PL_TEST_XTST REQUIRED IMPORTED_TARGET xtst x11)
pl_add_gtest(webui_PageLimitsGtkTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PageLimitsGtkTest.cpp ${CMAKE_CURRENT_LIST_DIR}/Page.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Harness.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
  LIBS pl_webui_gtk pl_test_desktop PkgConfig::PL_TEST_XTST
  LABELS webkit)

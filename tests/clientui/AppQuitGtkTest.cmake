# Quitting the application on the real WebKitGTK shell under a private X
# server while a connect waits on a gate that never answers. Label "webkit"
# only: WebKitGTK's web processes are not built for the sanitizers.
if(NOT PL_SANITIZE)
  # The test asks the X server itself whether the windows are off the screen.
  pkg_check_modules(PL_TEST_X11 REQUIRED IMPORTED_TARGET x11)
  pl_add_gtest(clientui_AppQuitGtkTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppQuitGtkTest.cpp ${PROJECT_SOURCE_DIR}/tests/webui/gtk/Page.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
    LIBS pl_clientui pl_webui_gtk pl_clientui_platform_gtk pl_test_desktop PkgConfig::PL_TEST_X11
    ENV "PL_TEST_FAKE_FREERDP=$<TARGET_FILE:fakefreerdp>" PELLORA_LANG=en
    LABELS webkit)
  add_dependencies(clientui_AppQuitGtkTest fakefreerdp)
endif()

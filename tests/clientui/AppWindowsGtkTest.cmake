# The application's windows in the real WebKitGTK shell under a private X
# server. Label "webkit" only, and not built with a sanitizer: the test puts
# an allocator of its own where the sanitizers keep theirs.
if(NOT PL_SANITIZE)
  pl_add_gtest(clientui_AppWindowsGtkTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppWindowsGtkTest.cpp ${PROJECT_SOURCE_DIR}/tests/webui/gtk/Page.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
    LIBS pl_clientui pl_webui_gtk pl_clientui_platform_gtk pl_test_desktop
    LABELS webkit)
endif()

# The same window in the real WebKitGTK shell against the help-service
# stand-in, beside the same stand-in programs. Label "webkit" only.
pl_add_gtest(clientui_HelpWindowGtkTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelpWindowGtkTest.cpp ${PROJECT_SOURCE_DIR}/tests/webui/gtk/Page.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
  LIBS pl_clientui pl_webui_gtk pl_clientui_platform_gtk pl_test_desktop pl_testgate
  LABELS webkit)
set_target_properties(clientui_HelpWindowGtkTest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpwindow)
add_dependencies(clientui_HelpWindowGtkTest fakehelp_viewer_helpwindow fakehelp_console_helpwindow)

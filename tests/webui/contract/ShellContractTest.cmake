# The shell contract suite over the headless fake.
pl_add_gtest(webui_ShellContractFakeTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShellContract.cpp ${CMAKE_CURRENT_LIST_DIR}/FakeDriver.cpp
  LIBS pl_webui_fake
  LABELS unit tsan)

# The same suite over the GTK shell with the real WebKitGTK, each test case in
# its own process with its own X server. Not run in the sanitizer builds
# (label "webkit" only): the web processes WebKitGTK starts are not built
# with the sanitizers and the sanitized program cannot host them reliably.
pl_add_gtest(webui_ShellContractGtkTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShellContract.cpp ${CMAKE_CURRENT_LIST_DIR}/GtkDriver.cpp
          ${PROJECT_SOURCE_DIR}/tests/webui/gtk/Page.cpp
          ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
  LIBS pl_webui_gtk pl_test_desktop
  LABELS webkit)

# The remote-help window in a directory of its own without the stand-in
# programs (and so without the viewer and console).
pl_add_gtest(clientui_HelpWindowMissingTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelpWindowMissingTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake)
set_target_properties(clientui_HelpWindowMissingTest PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/helpwindow-bare)

# The remote-help window on the headless shell, in a directory of its own
# where the stand-in viewer and console programs sit beside it. Programs are
# watched by threads that post back: also under TSan.
set(pl_help_dir ${CMAKE_BINARY_DIR}/tests/helpwindow)
pl_add_gtest(clientui_HelpWindowTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/HelpWindowTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake pl_testgate LABELS unit tsan)
set_target_properties(clientui_HelpWindowTest PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${pl_help_dir})
pl_fake_help_programs(helpwindow ${pl_help_dir})
add_dependencies(clientui_HelpWindowTest fakehelp_viewer_helpwindow fakehelp_console_helpwindow)


pl_add_gtest(webui_FakeShellTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/FakeShellTest.cpp LIBS pl_webui_fake)

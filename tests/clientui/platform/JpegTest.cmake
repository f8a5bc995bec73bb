# The services that need no desktop, with the headless rest linked in.
pl_add_gtest(clientui_JpegTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/JpegTest.cpp LIBS pl_clientui_platform_fake pl_webui_fake)

# The program's tables reach the whole application: linked with the headless
# shell and platform services.
pl_add_gtest(clientui_RequestRegistryTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/RequestRegistryTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake)

# The program's tables reach the whole application: linked with the headless
# shell and platform services. The pages' scripts are read from the source
# tree to match the requests they send with the routes.
pl_add_gtest(clientui_RequestRegistryTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/RequestRegistryTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake)
if(TARGET clientui_RequestRegistryTest)
  target_compile_definitions(clientui_RequestRegistryTest PRIVATE "PL_SOURCE_PAGES=\"${PROJECT_SOURCE_DIR}/web\"")
endif()

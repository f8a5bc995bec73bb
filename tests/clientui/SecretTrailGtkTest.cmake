# What the user types into a page, followed through the real GTK shell and
# pages under a private X server to the program that gets it, with every
# freed heap block searched for it. Label "webkit" only, as the other page
# tests.
if(TARGET pl_webui_gtk)
  pl_add_gtest(clientui_SecretTrailGtkTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SecretTrailGtkTest.cpp ${PROJECT_SOURCE_DIR}/tests/webui/gtk/Page.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
    LIBS pl_clientui pl_webui_gtk pl_clientui_platform_gtk pl_test_desktop
    ENV "PL_TEST_FAKE_FREERDP=$<TARGET_FILE:fakefreerdp>" PELLORA_LANG=en
    LABELS webkit)
  if(TARGET clientui_SecretTrailGtkTest)
    target_compile_definitions(clientui_SecretTrailGtkTest PRIVATE "PL_SOURCE_PAGES=\"${PROJECT_SOURCE_DIR}/web\"")
    add_dependencies(clientui_SecretTrailGtkTest fakefreerdp)
  endif()
endif()

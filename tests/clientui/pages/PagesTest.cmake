# The client's pages (web/) in the real WebKitGTK under a private X server,
# with a scripted program side answering from fixtures. Label "webkit" only:
# not run in the sanitizer builds. The ShotsTest cases (PageShots.cpp) leave pictures of
# every page in <build>/tests/clientui/page-shots for people to look at.
if(TARGET pl_webui_gtk)
  pl_add_gtest(clientui_PagesTest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PagesTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PageShots.cpp
            ${CMAKE_CURRENT_LIST_DIR}/PageProgram.cpp
            ${PROJECT_SOURCE_DIR}/tests/webui/gtk/Page.cpp
            ${PROJECT_SOURCE_DIR}/tests/support/desktop/DesktopEnvironment.cpp
    LIBS pl_webui_gtk pl_lxc pl_test_desktop
    LABELS webkit)
  if(TARGET clientui_PagesTest)
    target_compile_definitions(clientui_PagesTest PRIVATE
      "PL_SOURCE_PAGES=\"${PROJECT_SOURCE_DIR}/web\"" "PL_PAGE_SHOTS=\"${CMAKE_CURRENT_BINARY_DIR}/page-shots\"")
  endif()
endif()

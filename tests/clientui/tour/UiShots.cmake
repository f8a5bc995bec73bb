# The documentation tour of the pellora program under Xvfb: a fixture data
# directory with sessions of each kind, remote-help clients with visits and
# a password lock; ten pictures in English (light) and in Russian (dark), a
# missing picture directory, and a page that ignores the tour's commands.
# The pictures of the last run stay in <build>/tests/clientui/ui-shots.
if(TARGET pellora AND NOT PL_SANITIZE)
  add_executable(clientui_tour_tool ${CMAKE_CURRENT_LIST_DIR}/TourTool.cpp)
  pkg_check_modules(PL_TOUR_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
  target_link_libraries(clientui_tour_tool PRIVATE pl_lxc PkgConfig::PL_TOUR_PIXBUF)
  foreach(what tour tour-ru-dark missing-dir ignoring-page)
    add_test(NAME clientui_ui_shots.${what}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/ui_shots_test.sh $<TARGET_FILE:pellora>
              $<TARGET_FILE:clientui_tour_tool> ${PROJECT_BINARY_DIR}/lib/pellora/web-extensions
              ${CMAKE_CURRENT_BINARY_DIR}/ui-shots ${what})
    set_tests_properties(clientui_ui_shots.${what} PROPERTIES LABELS program TIMEOUT 420)
  endforeach()
endif()

# The pellora program itself: without a display, and under Xvfb with the
# real shell and pages. Not under the sanitizers: GTK and WebKit are not
# built for them.
if(TARGET pellora AND NOT PL_SANITIZE)
  foreach(what no-display sessions corrupt-sessions)
    add_test(NAME clientui_pellora.${what}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/pellora_program_test.sh $<TARGET_FILE:pellora> ${what})
    set_tests_properties(clientui_pellora.${what} PROPERTIES LABELS program TIMEOUT 240)
  endforeach()
endif()

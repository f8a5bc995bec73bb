# The pellora program itself: without a display, and under Xvfb with the
# real shell and pages. Not under the sanitizers: GTK and WebKit are not
# built for them.
if(TARGET pellora AND NOT PL_SANITIZE)
  foreach(what no-display sessions corrupt-sessions)
    add_test(NAME clientui_pellora.${what}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/pellora_program_test.sh $<TARGET_FILE:pellora> ${what})
    set_tests_properties(clientui_pellora.${what} PROPERTIES LABELS program TIMEOUT 240)
  endforeach()
  # "Quit Pellora" while a connect waits on a gate, or on a relay hub, that
  # took the connection and never answers: the windows go at once and the
  # program ends soon after, cleanly.
  foreach(what silent-gate silent-hub)
    add_test(NAME clientui_pellora.quit-${what}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/quit_measure.sh $<TARGET_FILE:pellora> $<TARGET_FILE:gatepeer>
              $<TARGET_FILE:softfido2> $<TARGET_FILE:fakefreerdp> ${what} --check)
    set_tests_properties(clientui_pellora.quit-${what} PROPERTIES LABELS program TIMEOUT 240)
  endforeach()
endif()

# The connect flow end to end on the headless shell: the test gate with the
# gate simulation, the software FIDO2 library, the test relay hub, the
# stand-in FreeRDP, the stand-in viewer built beside the test programs and a
# stand-in console program.
add_executable(clientui_FakeConsole ${CMAKE_CURRENT_LIST_DIR}/FakeConsole.cpp)
target_link_libraries(clientui_FakeConsole PRIVATE pl_programrecord)
pl_add_gtest(clientui_ConnectFlowTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConnectFlowTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake pl_gatesim pl_relayhub OpenSSL::Crypto
  ENV "PL_TEST_FAKE_FREERDP=$<TARGET_FILE:fakefreerdp>"
      "PL_TEST_FAKE_CONSOLE=$<TARGET_FILE:clientui_FakeConsole>" PELLORA_LANG=en
  LABELS unit tsan
  SOFTFIDO2)
add_dependencies(clientui_ConnectFlowTest fakefreerdp fakeviewer clientui_FakeConsole)

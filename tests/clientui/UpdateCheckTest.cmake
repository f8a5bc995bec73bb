# "update.check" on the headless shell: the real curl against the loopback
# HTTPS server of the test gate, with manifests signed in the test.
pl_add_gtest(clientui_UpdateCheckTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/UpdateCheckTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake pl_testgate LABELS unit tsan)

# The session requests on the headless shell with the in-memory keyring.
pl_add_gtest(clientui_SessionRequestsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionRequestsTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake ENV PELLORA_LANG=en LABELS unit tsan)

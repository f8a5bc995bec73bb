# Prompts asked from worker threads on the headless shell, with the
# authenticators over the software FIDO2 library.
pl_add_gtest(clientui_PromptsTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/PromptsTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake
  ENV PELLORA_LANG=en
  LABELS unit tsan
  SOFTFIDO2)

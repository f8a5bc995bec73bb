# Key enrolment through the pages against the test gate with the gate
# simulation and the software FIDO2 library, on the headless shell.
pl_add_gtest(clientui_EnrolmentTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnrolmentTest.cpp
  LIBS pl_clientui pl_webui_fake pl_clientui_platform_fake pl_gatesim OpenSSL::Crypto
  ENV PELLORA_LANG=en
  LABELS unit tsan
  SOFTFIDO2)

# The stream start flow against the test gate with the gate simulation, the
# software FIDO2 library and the stand-in viewer built beside this program.
pl_add_gtest(lxc_StreamStartTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamStartTest.cpp
  LIBS pl_lxc pl_gatesim OpenSSL::Crypto
  ENV PELLORA_LANG=en
  LABELS unit tsan
  SOFTFIDO2)
add_dependencies(lxc_StreamStartTest fakeviewer)

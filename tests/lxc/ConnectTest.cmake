# The connect flow end to end on loopback: the test gate with the gate
# simulation, the software FIDO2 library, the test relay hub with an echo
# target, and the stand-in FreeRDP.
pl_add_gtest(lxc_ConnectTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConnectTest.cpp
  LIBS pl_lxc pl_gatesim pl_relayhub OpenSSL::Crypto
  ENV "PL_TEST_FAKE_FREERDP=$<TARGET_FILE:fakefreerdp>" PELLORA_LANG=en
  LABELS unit tsan
  SOFTFIDO2)
add_dependencies(lxc_ConnectTest fakefreerdp)

# Against the in-process test gate with the gate simulation, through the
# FIDO2 authenticator over the software FIDO2 library.
pl_add_gtest(lxc_GateEndToEndTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GateEndToEndTest.cpp
  LIBS pl_lxc pl_gatesim OpenSSL::Crypto
  ENV "PELLORA_LIBFIDO2=$<TARGET_FILE:softfido2>" PELLORA_LANG=en
  LABELS unit)
add_dependencies(lxc_GateEndToEndTest softfido2)

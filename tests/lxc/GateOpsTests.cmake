# Against the in-process test gate with the gate simulation, through the
# FIDO2 authenticator over the software FIDO2 library.
foreach(unit IN ITEMS GateAuthorization GateEndToEnd GateEnrollment GateStreamOpen)
  pl_add_gtest(lxc_${unit}Test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${unit}Test.cpp
    LIBS pl_lxc pl_gatesim OpenSSL::Crypto
    ENV PELLORA_LANG=en
    SOFTFIDO2)
endforeach()

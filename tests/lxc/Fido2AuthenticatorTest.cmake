# The authenticator over the software FIDO2 library, also under TSan.
pl_add_gtest(lxc_Fido2AuthenticatorTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Fido2AuthenticatorTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  LABELS unit tsan
  SOFTFIDO2)

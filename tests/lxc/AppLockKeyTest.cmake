# The key lock through the FIDO2 authenticator over the software FIDO2
# library.
pl_add_gtest(lxc_AppLockKeyTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppLockKeyTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  ENV PELLORA_LANG=en
  SOFTFIDO2)

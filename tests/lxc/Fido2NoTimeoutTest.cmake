# The binding over the software FIDO2 library built without
# fido_dev_set_timeout, in processes of its own.
pl_add_gtest(lxc_Fido2NoTimeoutTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Fido2NoTimeoutTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  SOFTFIDO2 softfido2_noto)

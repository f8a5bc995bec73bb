# The binding over the software FIDO2 library built without
# fido_dev_set_timeout, in processes of its own.
pl_add_gtest(lxc_Fido2NoTimeoutTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Fido2NoTimeoutTest.cpp
  LIBS pl_lxc OpenSSL::Crypto)
# Not built at all in the ThreadSanitizer build (no "tsan" label).
if(NOT TARGET lxc_Fido2NoTimeoutTest)
  return()
endif()
target_compile_definitions(lxc_Fido2NoTimeoutTest PRIVATE PL_TEST_LIBFIDO2="$<TARGET_FILE:softfido2_noto>")
add_dependencies(lxc_Fido2NoTimeoutTest softfido2_noto)

# The authenticator over the software FIDO2 library. The binding is fixed
# once per process (and every test case runs in its own process); the test
# names the library in PELLORA_LIBFIDO2 itself, from PL_TEST_LIBFIDO2.
pl_add_gtest(lxc_Fido2AuthenticatorTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Fido2AuthenticatorTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  LABELS unit tsan)
target_compile_definitions(lxc_Fido2AuthenticatorTest PRIVATE PL_TEST_LIBFIDO2="$<TARGET_FILE:softfido2>")
add_dependencies(lxc_Fido2AuthenticatorTest softfido2)

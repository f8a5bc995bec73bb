# The key lock through the FIDO2 authenticator over the software FIDO2
# library; the test names the library in PELLORA_LIBFIDO2 itself.
pl_add_gtest(lxc_AppLockKeyTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppLockKeyTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  ENV PELLORA_LANG=en)
if(NOT TARGET lxc_AppLockKeyTest)
  return()
endif()
target_compile_definitions(lxc_AppLockKeyTest PRIVATE PL_TEST_LIBFIDO2="$<TARGET_FILE:softfido2>")
add_dependencies(lxc_AppLockKeyTest softfido2)

# The binding over the software FIDO2 library built without the *_set_uv
# functions, in processes of its own.
pl_add_gtest(lxc_Fido2OldLibraryTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Fido2OldLibraryTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  SOFTFIDO2 softfido2_old)
target_compile_definitions(lxc_Fido2OldLibraryTest PRIVATE PL_TEST_LIBFIDO2_FULL="$<TARGET_FILE:softfido2>")
add_dependencies(lxc_Fido2OldLibraryTest softfido2)

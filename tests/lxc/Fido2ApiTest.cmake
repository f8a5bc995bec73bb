# The binding over the software FIDO2 library; the load steps are also run
# over its reduced variants and over files that do not load.
pl_add_gtest(lxc_Fido2ApiTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Fido2ApiTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  SOFTFIDO2)
target_compile_definitions(lxc_Fido2ApiTest PRIVATE
  PL_TEST_LIBFIDO2_OLD="$<TARGET_FILE:softfido2_old>"
  PL_TEST_LIBFIDO2_NOTO="$<TARGET_FILE:softfido2_noto>"
  PL_TEST_NOT_A_LIBRARY="${CMAKE_CURRENT_LIST_DIR}/Fido2ApiTest.cpp")
add_dependencies(lxc_Fido2ApiTest softfido2_old softfido2_noto)

# FreeRDP discovery and launch against the stand-in FreeRDP program.
pl_add_gtest(lxc_RdpLaunchTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RdpLaunchTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  ENV "PL_TEST_FAKE_FREERDP=$<TARGET_FILE:fakefreerdp>" PELLORA_LANG=en
  LABELS unit tsan)
add_dependencies(lxc_RdpLaunchTest fakefreerdp)

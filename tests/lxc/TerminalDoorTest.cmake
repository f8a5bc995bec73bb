# The terminal prompts over pseudo-terminals; the key unlock asks the
# software FIDO2 library.
pl_add_gtest(lxc_TerminalDoorTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TerminalDoorTest.cpp
  LIBS pl_lxc OpenSSL::Crypto
  SOFTFIDO2)

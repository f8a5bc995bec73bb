# Debian's FreeRDP (freerdp2-x11) under a private Xvfb, started by the launch
# code against a loopback RDP listener.
pl_add_gtest(lxc_FreeRdpRealTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FreeRdpRealTest.cpp
  LIBS pl_lxc OpenSSL::SSL OpenSSL::Crypto
  LABELS unit)

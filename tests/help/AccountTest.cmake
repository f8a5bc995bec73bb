# The account client runs the real curl against the in-process test gate
# (HTTPS with its own certificate, and plain HTTP for the loopback sign-in).
# Requests run from several threads while the state reloads: also under TSan.
pl_add_gtest(help_AccountTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AccountTest.cpp
  LIBS pl_help pl_testgate
  LABELS unit tsan)

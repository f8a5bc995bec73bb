# Against gnome-keyring's Secret Service in a private D-Bus session started
# for each test case by the launcher script (own HOME and XDG directories).
pl_add_gtest(lxc_SecretServiceKeyringTest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SecretServiceKeyringTest.cpp
  LIBS pl_lxc PkgConfig::LIBSECRET
  LAUNCHER sh ${PROJECT_SOURCE_DIR}/tests/support/keyring/with-keyring.sh
  ENV "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/keyring/lsan.supp:fast_unwind_on_malloc=0"
  LABELS unit)
